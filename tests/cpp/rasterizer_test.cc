// The rasteriser: pixel writes, the point footprint and its three pixel
// rules, line drawing, and the crop to the drawn bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "preview_renderer.h"
#include "rasterizer.h"
#include "test_support.h"

namespace {

using test_support::countOf;
using test_support::darkPixels;
using test_support::level;
using test_support::makePicture;
using test_support::pixelAt;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::string warning(int x, int y, int w, int h) {
  std::ostringstream s;
  s << "Warning: drawPixel out of range, image may not be complete. [x, y] = [" << x << ", " << y
    << "] [imageWidth, imageHeight] = [" << w << ", " << h << "]\n";
  return s.str();
}

// ---------------------------------------------------------------- pixels

TEST(DrawPixel, StoresTheLimitedLevelInRGBAndOpaqueAlpha) {
  struct Case {
    double gray;
    int stored;
  } cases[] = {{12.9, 12}, {-20, 0},      {300, 255}, {NAN, 0},       {127.5, 127},
               {0, 0},     {254.99, 254}, {255, 255}, {-INFINITY, 0}, {INFINITY, 255}};
  for (const auto& c : cases) {
    PreviewRenderer r;
    makePicture(r, 3, 3, 40);
    uint8_t* p = r.imageData.get() + (1 * 3 + 1) * 4;
    p[3] = 0;
    drawPixel(r, 1, 1, c.gray);
    EXPECT_EQ(p[0], c.stored) << "gray " << c.gray;
    EXPECT_EQ(p[1], c.stored) << "gray " << c.gray;
    EXPECT_EQ(p[2], c.stored) << "gray " << c.gray;
    EXPECT_EQ(p[3], 255) << "gray " << c.gray;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        if (x != 1 || y != 1) {
          EXPECT_EQ(level(r, x, y), 40);
        }
      }
  }
}

TEST(DrawPixel, OutsideThePictureWritesNothingAndWarnsUnlessSilent) {
  const int32_t maxI = std::numeric_limits<int32_t>::max();
  const int32_t minI = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t x, y;
  } cases[] = {{300, 0},  {-1, 12},     {0, 200},  {0, -1},     {299, 200},
               {maxI, 0}, {minI, minI}, {0, maxI}, {maxI, maxI}};
  for (bool silent : {false, true}) {
    for (const auto& c : cases) {
      PreviewRenderer r;
      makePicture(r, 300, 200);
      r.config.silent = silent;
      CaptureStderr();
      CaptureStdout();
      drawPixel(r, c.x, c.y, 0);
      std::string out = GetCapturedStdout();
      std::string err = GetCapturedStderr();
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, silent ? "" : warning(c.x, c.y, 300, 200)) << c.x << "," << c.y;
      EXPECT_EQ(darkPixels(r), 0) << c.x << "," << c.y;
    }
  }
  // The example of the warning, written out.
  PreviewRenderer r;
  makePicture(r, 300, 200);
  r.config.silent = false;
  CaptureStderr();
  drawPixel(r, -1, 12, 0);
  EXPECT_EQ(GetCapturedStderr(),
            "Warning: drawPixel out of range, image may not be complete. [x, y] = [-1, 12] "
            "[imageWidth, imageHeight] = [300, 200]\n");
}

TEST(DrawPixel, WhiteOverwritesADrawnPixel) {
  PreviewRenderer r;
  makePicture(r, 2, 2, 0);
  drawPixel(r, 0, 1, 255);
  EXPECT_EQ(level(r, 0, 1), 255);
  EXPECT_EQ(level(r, 1, 1), 0);
}

TEST(DrawPixel, FarBytesOfAPictureBeyondTwoGigabytes) {
  // 32768 x 32767 pixels: the byte index of the last rows passes 2^31. The
  // buffer is not cleared, so only the pages touched here are ever used.
  const int32_t W = 32768, H = 32767;
  const size_t bytes = size_t(W) * size_t(H) * 4;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes));
  if (p == nullptr) GTEST_SKIP() << "no room for a 4 GB buffer";
  PreviewRenderer r;
  r.imageData.reset(p);
  r.imageWidth = W;
  r.imageHeight = H;
  r.imageDataSize = static_cast<uint32_t>(bytes);
  struct Case {
    int32_t x, y;
  } cases[] = {{W - 1, H - 1}, {0, 20000}, {123, 16384}};
  for (const auto& c : cases) {
    uint8_t* px = p + (size_t(c.y) * W + c.x) * 4;
    px[0] = px[1] = px[2] = px[3] = 1;
    drawPixel(r, c.x, c.y, 7);
    EXPECT_EQ(px[0], 7) << c.x << "," << c.y;
    EXPECT_EQ(px[3], 255) << c.x << "," << c.y;
    px[0] = px[1] = px[2] = 255;
    darkenPixel(r, c.x, c.y, 0, 0.5);
    EXPECT_EQ(px[0], 127) << c.x << "," << c.y;
  }
}

TEST(DarkenPixel, LowersByTheCoveredShare) {
  struct Case {
    int start;
    double gray, coverage;
    int stored;
  } cases[] = {
      {255, 0, 0.2, 204},   {255, 0, 0.5, 127},    {127, 0, 0.5, 0},   {255, 255, 0.7, 255},
      {100, 0, 0, 100},     {255, -100, 0.5, 127}, {255, 300, 1, 255}, {255, NAN, 1, 0},
      {200, 100, 0.5, 122}, {255, 0, 1, 0},        {10, 0, 1, 0},      {255, 0, 0.125, 223},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    makePicture(r, 2, 2, static_cast<uint8_t>(c.start));
    uint8_t* p = r.imageData.get() + (1 * 2 + 0) * 4;
    p[3] = 0;
    darkenPixel(r, 0, 1, c.gray, c.coverage);
    std::string label = std::to_string(c.start) + " gray " + std::to_string(c.gray) + " coverage " +
                        std::to_string(c.coverage);
    EXPECT_EQ(p[0], c.stored) << label;
    EXPECT_EQ(p[1], c.stored) << label;
    EXPECT_EQ(p[2], c.stored) << label;
    EXPECT_EQ(p[3], 255) << label;
    EXPECT_EQ(level(r, 1, 1), c.start) << label;
  }
}

TEST(DarkenPixel, SuccessiveCallsAccumulate) {
  PreviewRenderer r;
  makePicture(r, 1, 1);
  darkenPixel(r, 0, 0, 0, 0.5);
  EXPECT_EQ(level(r, 0, 0), 127);
  darkenPixel(r, 0, 0, 0, 0.5);
  EXPECT_EQ(level(r, 0, 0), 0);
}

TEST(DarkenPixel, OutsideThePictureIsSilent) {
  const int32_t maxI = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t x, y;
  } cases[] = {{300, 0}, {0, -1}, {-1, 0}, {0, 200}, {maxI, maxI}};
  for (const auto& c : cases) {
    PreviewRenderer r;
    makePicture(r, 300, 200);
    r.config.silent = false;
    CaptureStderr();
    darkenPixel(r, c.x, c.y, 0, 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(darkPixels(r), 0);
  }
}

// ---------------------------------------------------------------- footprint

// The pixel writers take different ways depending on what is to be printed:
// the debug lines, the out-of-picture warnings, or nothing. Every way must
// leave the same picture.
struct OutputPath {
  const char* name;
  bool debug, silent;
};
const OutputPath kPaths[] = {
    {"quiet", false, true}, {"debug lines", true, true}, {"warnings", false, false}};

// Runs draw with the renderer set for the path; what it prints is dropped.
template <typename Draw>
void drawOn(PreviewRenderer& r, const OutputPath& path, Draw draw) {
  r.config.debug = path.debug;
  r.config.silent = path.silent;
  CaptureStdout();
  CaptureStderr();
  draw();
  GetCapturedStderr();
  GetCapturedStdout();
  r.config.debug = false;
  r.config.silent = true;
}

// The footprint of the worked example: density 4, spotSize 0.75, point
// (1.0625, 1.0), gray 0: x0 2.75, x1 5.75, y0 2.5, y1 5.5; columns and rows
// 3 to 6.
struct Example {
  PreviewRenderer r;
  explicit Example(int mode, double threshold = 0.1, int size = 10) {
    makePicture(r, size, size);
    r.config.density = 4;
    r.config.spotSize = 0.75;
    r.config.drawPointMode = mode;
    r.config.drawPointSharpThreshold = threshold;
  }
  void draw() { drawPoint(r, 1.0625, 1.0, 0, false); }
};

// Levels of columns x0.. (outer index) and rows y0..; every other pixel white.
using Block = std::vector<std::vector<int>>;

void expectBlock(const PreviewRenderer& r, int x0, int y0, const Block& cols,
                 const std::string& what) {
  for (int y = 0; y < r.imageHeight; ++y) {
    for (int x = 0; x < r.imageWidth; ++x) {
      int want = 255;
      int i = x - x0, j = y - y0;
      if (i >= 0 && i < static_cast<int>(cols.size()) && j >= 0 &&
          j < static_cast<int>(cols[i].size()))
        want = cols[i][j];
      EXPECT_EQ(level(r, x, y), want) << what << ": pixel " << x << "," << y;
    }
  }
}

struct ExampleCase {
  std::string name;
  int mode;
  double threshold;
  int bitmapMode;
  bool dot;  // a dot of dynDensity 2 instead of the line footprint
  int x0, y0;
  Block cols;
};

TEST(Footprint, WorkedExamplesOnEveryOutputPath) {
  const Block fullBlack(4, std::vector<int>(4, 0));
  // clang-format off
  const ExampleCase cases[] = {
      {"coverage with overwrite", 1, 0.1, 0, false, 3, 3,
       {{223, 191, 191, 223}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      // Interior pixels are darkened as fully covered.
      {"coverage, darkening only", 0, 0.1, 0, false, 3, 3,
       {{223, 191, 191, 223}, {127, 0, 0, 127}, {127, 0, 0, 127}, {159, 63, 63, 159}}},
      // |3 - 2.75| = 0.25 ties the threshold and passes.
      {"sharp, threshold 0.25", 2, 0.25, 0, false, 3, 3, fullBlack},
      {"sharp, threshold 0.3", 2, 0.3, 0, false, 4, 3, Block(3, std::vector<int>(4, 0))},
      // Above one pixel the count to the end of the range matters too: only
      // column 5 and row 5 are 2 or more from both ends.
      {"sharp, threshold 2", 2, 2, 0, false, 5, 5, {{0}}},
      {"mode 100, grayscale bitmap: sharp", 100, 0.1, 1, false, 3, 3, fullBlack},
      {"mode 100, other bitmap: sharp", 100, 0.1, 100, false, 3, 3, fullBlack},
      {"mode 100, no bitmap: coverage", 100, 0.1, 0, false, 3, 3,
       {{223, 191, 191, 223}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      // Dot of side 0.5 units (2 pixels): x0 3.25, x1 5.25, y0 3, y1 5.
      {"sharp dot", 100, 0.3, 1, true, 4, 4, Block(3, std::vector<int>(2, 0))},
      {"coverage dot", 100, 0.3, 0, true, 4, 3, {{255, 0, 0}, {255, 0, 0}, {255, 191, 191}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (const OutputPath& path : kPaths) {
      Example e(c.mode, c.threshold);
      e.r.config.bitmapMode = c.bitmapMode;
      e.r.config.dynDensity = 2;
      drawOn(e.r, path, [&] { drawPoint(e.r, 1.0625, 1.0, 0, c.dot); });
      expectBlock(e.r, c.x0, c.y0, c.cols, c.name + ", " + path.name);
    }
  }
}

TEST(Footprint, DefaultStrokeOverwritesOnePixel) {
  // x0 2.97, x1 3.07, y0 7.45, y1 7.55: columns 3 and 4 of row 8; column 3 is
  // entered by less than the threshold.
  for (const OutputPath& path : kPaths) {
    PreviewRenderer r;
    makePicture(r, 10, 10);
    r.config.drawPointMode = 2;
    drawOn(r, path, [&] { drawPoint(r, 0.302, 0.75, 0, false); });
    EXPECT_EQ(darkPixels(r), 1) << path.name;
    EXPECT_EQ(level(r, 4, 8), 0) << path.name;
  }
}

std::vector<uint8_t> bytesOf(const PreviewRenderer& r) {
  return std::vector<uint8_t>(r.imageData.get(), r.imageData.get() + r.imageDataSize);
}

// First pixel where two pictures of the same size differ, as text.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                            int width) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      size_t px = i / 4;
      return "pixel " + std::to_string(px % width) + "," + std::to_string(px / width) + ": " +
             std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    }
  }
  return "sizes differ";
}

TEST(Footprint, EveryOutputPathLeavesTheSamePicture) {
  std::mt19937 gen(20240611);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); };
  auto pick = [&](const std::vector<double>& v) { return v[gen() % v.size()]; };
  const std::vector<double> densities{1, 4, 10};
  const std::vector<double> sides{0.1, 0.5, 1, 1.7, 3, 6.3, -1};  // in pixels
  const std::vector<double> thresholds{0.1, 0.3, 0.5, 1, 1.5, 0, -1};
  const std::vector<double> modes{0, 1, 2, 100};
  const std::vector<double> bitmapModes{0, 1, 100};
  const std::vector<double> grays{0, 60, 127.5, 254, -20, 300};
  int failures = 0;
  for (int n = 0; n < 400 && failures < 5; ++n) {
    const double density = pick(densities), side = pick(sides);
    const int mode = static_cast<int>(pick(modes)),
              bitmapMode = static_cast<int>(pick(bitmapModes));
    const double threshold = pick(thresholds);
    struct Point {
      double cx, cy, gray;
      bool dot;
    } points[4];
    for (Point& p : points)
      p = {uni(-6, 18) / density, uni(-6, 18) / density, pick(grays), gen() % 5 == 0};
    std::vector<uint8_t> pictures[3];
    for (int k = 0; k < 3; ++k) {
      PreviewRenderer r;
      makePicture(r, 12, 12);
      r.config.density = density;
      r.config.spotSize = side / density;
      r.config.dynDensity = density / side;
      r.config.drawPointMode = mode;
      r.config.bitmapMode = bitmapMode;
      r.config.drawPointSharpThreshold = threshold;
      drawOn(r, kPaths[k], [&] {
        for (const Point& p : points) drawPoint(r, p.cx, p.cy, p.gray, p.dot);
      });
      pictures[k] = bytesOf(r);
    }
    for (int k = 1; k < 3; ++k) {
      if (pictures[k] != pictures[0]) {
        ++failures;
        std::ostringstream what;
        what << "case " << n << ": density " << density << " side " << side << " px, mode " << mode
             << " bitmapMode " << bitmapMode << " threshold " << threshold << "; " << kPaths[k].name
             << " differs from quiet at " << firstDifference(pictures[0], pictures[k], 12)
             << "; points";
        for (const Point& p : points)
          what << " (" << p.cx << ", " << p.cy << ", " << p.gray << (p.dot ? ", dot)" : ")");
        ADD_FAILURE() << what.str();
      }
    }
  }
}

TEST(Footprint, EmptyRangeDrawsNothing) {
  Example e(1);
  e.r.config.spotSize = -0.75;
  e.r.config.debug = true;
  CaptureStdout();
  e.draw();
  EXPECT_EQ(GetCapturedStdout(),
            "ceil_x0 = 6, ceil_y0 = 6, ceil_x1 = 3, ceil_y1 = 3, gray = 0.000000\n");
  EXPECT_EQ(darkPixels(e.r), 0);
}

TEST(Footprint, DebugLinesOfTheCoverageRule) {
  struct Pixel {
    int i, j;
    const char* label;  // null for an interior pixel
    double c;
    bool overwrite;
  } pixels[] = {
      {3, 3, "x - x0 < 1 && x < x1", 0.125, false},
      {3, 4, "x - x0 < 1 && x - x0 > 0", 0.25, false},
      {3, 5, "x - x0 < 1 && x - x0 > 0", 0.25, false},
      {3, 6, "y - y1 > 0 && y - y1 < 1", 0.125, false},
      {4, 3, "x - x0 >= 1 && x < x1", 0.5, true},
      {4, 4, nullptr, 0, true},
      {4, 5, nullptr, 0, true},
      {4, 6, "y - y1 > 0 && y - y1 < 1", 0.5, true},
      {5, 3, "x - x0 >= 1 && x < x1", 0.5, true},
      {5, 4, nullptr, 0, true},
      {5, 5, nullptr, 0, true},
      {5, 6, "y - y1 > 0 && y - y1 < 1", 0.5, true},
      {6, 3, "x >= x1", 0.375, true},
      {6, 4, "x - x1 > 0 && x - x1 < 1", 0.75, true},
      {6, 5, "x - x1 > 0 && x - x1 < 1", 0.75, true},
      {6, 6, "y - y1 > 0 && y - y1 < 1", 0.375, true},
  };
  std::string want = "ceil_x0 = 3, ceil_y0 = 3, ceil_x1 = 6, ceil_y1 = 6, gray = 0.000000\n";
  char buf[512];
  for (const Pixel& p : pixels) {
    const char* coords = "x = %f, y = %f, x0 = %f, y0 = %f, x1 = %f, y1 = %f";
    std::snprintf(buf, sizeof buf, coords, double(p.i), double(p.j), 2.75, 2.5, 5.75, 5.5);
    want += std::string(buf) + "\n";
    if (p.label != nullptr) {
      want += std::string(p.label) + " " + buf;
      std::snprintf(buf, sizeof buf, ", coverArea %f\n", p.c);
      want += buf;
    }
    if (p.overwrite)
      std::snprintf(buf, sizeof buf, "draw point %d %d %f\n", p.i, p.j, 0.0);
    else
      std::snprintf(buf, sizeof buf, "draw point delta %d %d %f %f %f\n", p.i, p.j, 255 * p.c,
                    255.0, p.c);
    want += buf;
  }
  Example e(1);
  e.r.config.debug = true;
  CaptureStdout();
  e.draw();
  EXPECT_EQ(GetCapturedStdout(), want);
}

TEST(Footprint, PixelsOutsideThePictureStillReportWhenAsked) {
  {
    // 4 x 4 picture: of columns and rows 3 to 6 only (3, 3) lies inside.
    Example e(1, 0.1, 4);
    e.r.config.debug = true;
    CaptureStdout();
    e.draw();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(countOf(out, "\nx = "), 16);
    EXPECT_EQ(countOf(out, "draw point"), 16);
    EXPECT_EQ(countOf(out, "draw point delta 6 6 "), 0);
    EXPECT_EQ(countOf(out, "draw point delta 3 6 31.875000 "), 1);
    EXPECT_EQ(level(e.r, 3, 3), 223);
  }
  {
    Example e(2, 0.25, 4);
    e.r.config.silent = false;
    CaptureStderr();
    e.draw();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(countOf(err, "Warning: drawPixel out of range"), 15);
    EXPECT_EQ(countOf(err, warning(6, 6, 4, 4)), 1);
    EXPECT_EQ(countOf(err, warning(3, 4, 4, 4)), 1);
    EXPECT_EQ(level(e.r, 3, 3), 0);
  }
}

TEST(Footprint, HugeFootprintOnASmallPictureIsQuick) {
  // strokeWidth 1e5 at density 10: a million pixels across, all of a 20 x 20
  // picture inside it.
  for (int mode : {0, 1, 2}) {
    PreviewRenderer r;
    makePicture(r, 20, 20);
    r.config.spotSize = 1e5;
    r.config.drawPointMode = mode;
    drawPoint(r, 1, 1, 100, false);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) EXPECT_EQ(level(r, x, y), 100) << "mode " << mode;
  }
}

TEST(Footprint, HugeFootprintKeepsItsEdgesInsideThePicture) {
  // Density 1, side 1e6 (h 5e5). Near edge inside: x0 5.75, y0 3.25, so the
  // footprint starts in column 6 and row 4 and runs far beyond the picture.
  struct Case {
    int mode;
    double threshold;
    int firstRow[4];   // row 4, columns 6..9
    int otherRows[4];  // rows 5..9, columns 6..9
  } nearEdge[] = {
      {1, 0.1, {207, 0, 0, 0}, {191, 0, 0, 0}},
      {0, 0.1, {207, 63, 63, 63}, {191, 0, 0, 0}},
      {2, 0.1, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {2, 0.3, {255, 0, 0, 0}, {255, 0, 0, 0}},
  };
  for (const auto& c : nearEdge) {
    PreviewRenderer r;
    makePicture(r, 10, 10);
    r.config.density = 1;
    r.config.spotSize = 1e6;
    r.config.drawPointMode = c.mode;
    r.config.drawPointSharpThreshold = c.threshold;
    drawPoint(r, 500005.75, 500003.25, 0, false);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        int want = 255;
        if (x >= 6 && y == 4) want = c.firstRow[x - 6];
        if (x >= 6 && y >= 5) want = c.otherRows[x - 6];
        EXPECT_EQ(level(r, x, y), want) << "near edge, mode " << c.mode << " threshold "
                                        << c.threshold << ": " << x << "," << y;
      }
    }
  }
  // Far edge inside: x1 5.25, y1 3.5; the footprint ends in column 6, row 4.
  struct FarCase {
    int mode;
    int lastRowInner, lastRowLastCol;  // row 4: columns 0..5, column 6
    int innerRows, innerRowsLastCol;   // rows 0..3: columns 0..5, column 6
  } farEdge[] = {
      {1, 0, 223, 0, 191},
      {0, 127, 223, 0, 191},
      {2, 0, 0, 0, 0},
  };
  for (const auto& c : farEdge) {
    PreviewRenderer r;
    makePicture(r, 10, 10);
    r.config.density = 1;
    r.config.spotSize = 1e6;
    r.config.drawPointMode = c.mode;
    drawPoint(r, 5.25 - 5e5, 3.5 - 5e5, 0, false);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        int want = 255;
        if (y == 4 && x <= 5) want = c.lastRowInner;
        if (y == 4 && x == 6) want = c.lastRowLastCol;
        if (y <= 3 && x <= 5) want = c.innerRows;
        if (y <= 3 && x == 6) want = c.innerRowsLastCol;
        EXPECT_EQ(level(r, x, y), want) << "far edge, mode " << c.mode << ": " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------- lines

// A renderer for line tests: density 10, margin 5, sharp rule, 200 x 100.
struct LineCanvas {
  PreviewRenderer r;
  LineCanvas() {
    makePicture(r, 200, 100);
    r.config.drawPointMode = 2;
  }
  std::string drawWithDebug(double x0, double y0, double x1, double y1, double gray = 0,
                            double red = 0) {
    r.config.debug = true;
    CaptureStdout();
    drawLine(r, x0, y0, x1, y1, gray, red);
    r.config.debug = false;
    return GetCapturedStdout();
  }
};

TEST(Line, NumberOfFootprints) {
  struct Case {
    double x0, y0, x1, y1;
    int footprints;
  } cases[] = {
      {0, 0, 1, 0, 31},    // n = 30: thirty steps and the end
      {0, 0, 0.05, 0, 3},  // n = 1.5: steps 0 and 1 and the end
      {0, 0, 0, 1, 31},    // vertical: the length is |dy|
      {1, 0, 0, 0, 31},    // the other way along x
      {0, 0, 3, 4, 151},   // a 3-4-5 diagonal: n = 150
      {2, 2, 2, 2, 1},     // zero length: the end footprint alone
  };
  for (const auto& c : cases) {
    LineCanvas k;
    std::string out = k.drawWithDebug(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(countOf(out, "ceil_x0 = "), c.footprints)
        << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST(Line, FootprintsAThirdOfAPixelApart) {
  LineCanvas k;
  std::string out = k.drawWithDebug(0, 0, 1, 0);
  ASSERT_EQ(out.rfind("draw line x0 0.000000 y0 0.000000 x1 1.000000 y1 0.000000 red 0.000000 \n",
                      0),
            0u)
      << out;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  int k3 = 0;
  while (std::getline(lines, line)) {
    int cx0, cy0, cx1, cy1;
    ASSERT_EQ(std::sscanf(line.c_str(), "ceil_x0 = %d, ceil_y0 = %d, ceil_x1 = %d, ceil_y1 = %d",
                          &cx0, &cy0, &cx1, &cy1),
              4)
        << line;
    // Footprint k at pixel-plane x = 50 + k/3, 0.1 pixel wide; the last at 60.
    double X = k3 <= 29 ? 50 + k3 / 3.0 : 60.0;
    EXPECT_EQ(cx0, static_cast<int>(std::ceil(X - 0.05))) << "footprint " << k3;
    EXPECT_EQ(cx1, static_cast<int>(std::ceil(X + 0.05))) << "footprint " << k3;
    EXPECT_EQ(cy0, 50);
    EXPECT_EQ(cy1, 51);
    ++k3;
  }
  EXPECT_EQ(k3, 31);
  // One pixel wide, row 51, columns 51 to 61.
  EXPECT_EQ(darkPixels(k.r), 11);
  for (int x = 51; x <= 61; ++x) EXPECT_EQ(level(k.r, x, 51), 0);
}

TEST(Line, DebugLineShowsTheUnshiftedPointsAndRed) {
  LineCanvas k;
  k.r.config.offset = {2, 3, 0};
  std::string out = k.drawWithDebug(2, 3, 2, 3, 100, 12.5);
  EXPECT_EQ(out,
            "draw line x0 2.000000 y0 3.000000 x1 2.000000 y1 3.000000 red 12.500000 \n"
            "ceil_x0 = 50, ceil_y0 = 50, ceil_x1 = 51, ceil_y1 = 51, gray = 100.000000\n");
  EXPECT_EQ(level(k.r, 51, 51), 100);
}

TEST(Line, EveryOutputPathLeavesTheSamePicture) {
  // Segments inside the picture, across its edges, along rows and columns and
  // very short ones; the sharp rule's shortcuts and the coverage rule alike.
  std::mt19937 gen(987654);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); };
  auto pick = [&](const std::vector<double>& v) { return v[gen() % v.size()]; };
  struct Setting {
    int mode, bitmapMode;
    double threshold, density;
  };
  const Setting settings[] = {{2, 0, 0.1, 10}, {2, 0, 0.1, 4}, {2, 0, 0.45, 4},  {2, 0, 1.5, 4},
                              {1, 0, 0.1, 4},  {0, 0, 0.1, 4}, {100, 1, 0.1, 4}, {100, 0, 0.1, 4}};
  const std::vector<double> spots{0.01, 0.05, 0.1, 0.3};
  const std::vector<double> grays{0, 127.5, 200};
  const int W = 60, H = 50;
  int failures = 0;
  for (int n = 0; n < 480 && failures < 5; ++n) {
    const Setting& st = settings[n % 8];
    const double spot = pick(spots), gray = pick(grays);
    // Canvas extent in job units; machine coordinates are 5 less (margin).
    const double cw = W / st.density, ch = H / st.density;
    double pts[4][2];
    const int kind = static_cast<int>(gen() % 5);
    for (auto& pt : pts) {
      if (kind == 0) {  // anywhere, edges included
        pt[0] = uni(-0.2 * cw, 1.2 * cw);
        pt[1] = uni(-0.2 * ch, 1.2 * ch);
      } else {  // inside
        pt[0] = uni(0.1 * cw, 0.9 * cw);
        pt[1] = uni(0.1 * ch, 0.9 * ch);
      }
    }
    for (int i = 1; i < 4; ++i) {
      if (kind == 1) pts[i][1] = pts[i - 1][1];  // along a row
      if (kind == 2) pts[i][0] = pts[i - 1][0];  // along a column
      if (kind == 3) {                           // short
        pts[i][0] = pts[i - 1][0] + uni(-0.1, 0.1);
        pts[i][1] = pts[i - 1][1] + uni(-0.1, 0.1);
      }
    }
    // The debug lines are many under the coverage rule: that path only now and then.
    const int paths = (st.mode == 2 || n % 6 == 0) ? 3 : 2;
    const OutputPath* order[3] = {&kPaths[0], &kPaths[2], &kPaths[1]};
    std::vector<uint8_t> pictures[3];
    for (int k = 0; k < paths; ++k) {
      PreviewRenderer r;
      makePicture(r, W, H);
      r.config.density = st.density;
      r.config.spotSize = spot;
      r.config.drawPointMode = st.mode;
      r.config.bitmapMode = st.bitmapMode;
      r.config.drawPointSharpThreshold = st.threshold;
      drawOn(r, *order[k], [&] {
        for (int i = 1; i < 4; ++i)
          drawLine(r, pts[i - 1][0] - 5, pts[i - 1][1] - 5, pts[i][0] - 5, pts[i][1] - 5, gray,
                   gray);
      });
      pictures[k] = bytesOf(r);
    }
    for (int k = 1; k < paths; ++k) {
      if (pictures[k] != pictures[0]) {
        ++failures;
        std::ostringstream what;
        what.precision(17);
        what << "case " << n << ": mode " << st.mode << " bitmapMode " << st.bitmapMode
             << " threshold " << st.threshold << " density " << st.density << " spot " << spot
             << " gray " << gray << "; " << order[k]->name << " differs from quiet at "
             << firstDifference(pictures[0], pictures[k], W) << "; canvas points";
        for (auto& pt : pts) what << " (" << pt[0] << ", " << pt[1] << ")";
        ADD_FAILURE() << what.str();
      }
    }
  }
}

TEST(Line, RowAndColumnWalksKeepWhatEveryFootprintKeeps) {
  // Along a row or a column the sharp rule paints the run from the first
  // footprint's first kept pixel to the last one's last; the printing path
  // lays every footprint on its own. Thresholds and spots around the point
  // where a third-of-a-pixel step could pass over a pixel (1 + 2h - t near
  // 1/3), with starts swept across a pixel so that the footprints' edges meet
  // whole pixels in every way.
  const double thresholds[] = {-0.5, 0.1, 0.6, 0.6667, 0.9, 1};
  const double reaches[] = {0.30, 1.0 / 3.0, 0.3343, 0.4, 1.0, 2.5};  // 1 + 2h - t
  const double lengths[] = {0.04, 0.37, 1.0, 1.9};                    // canvas units
  const double density = 10;
  const int W = 40, H = 40;
  int failures = 0;
  for (double t : thresholds) {
    for (double reach : reaches) {
      const double h = std::max(0.0, (reach - 1 + std::max(t, 0.0)) / 2);
      for (int start = 0; start < 61 && failures < 5; ++start) {
        const double from = 1.2 + start / 610.0, across = 1.5 + start / 1220.0;
        for (double length : lengths) {
          for (double sign : {1.0, -1.0}) {
            for (bool horizontal : {true, false}) {
              const double to = from + sign * length;
              std::vector<uint8_t> pictures[2];
              for (int k = 0; k < 2; ++k) {
                PreviewRenderer r;
                makePicture(r, W, H);
                r.config.density = density;
                r.config.spotSize = 2 * h / density;
                r.config.drawPointMode = 2;
                r.config.drawPointSharpThreshold = t;
                // Every footprint is inside: the warnings path prints nothing.
                r.config.silent = k == 0;
                if (horizontal) {
                  drawLine(r, from - 5, across - 5, to - 5, across - 5, 0, 0);
                } else {
                  drawLine(r, across - 5, from - 5, across - 5, to - 5, 0, 0);
                }
                pictures[k] = bytesOf(r);
              }
              if (pictures[0] != pictures[1]) {
                ++failures;
                std::ostringstream what;
                what.precision(17);
                what << (horizontal ? "row" : "column") << " threshold " << t << " h " << h
                     << " from " << from << " to " << to << " across " << across << ": differs at "
                     << firstDifference(pictures[0], pictures[1], W);
                ADD_FAILURE() << what.str();
              }
            }
          }
        }
      }
    }
  }
}

TEST(Line, WalkWhoseLastFootprintPassesTheEnd) {
  // Raster moves of one pixel on a grid of tenths: when the length comes out a
  // hair above a tenth the walk lays a fourth footprint, which its rounding
  // can carry a hair past the end, over a pixel edge when the stroke is 0
  // (edges on whole pixels). 11.4 to 11.5 at density 10 is one of them.
  for (bool horizontal : {true, false}) {
    for (double spot : {0.0, 0.1}) {
      int failures = 0;
      for (int k = 0; k < 300 && failures < 3; ++k) {
        const std::string from = std::to_string(k / 10 + 1) + "." + std::to_string(k % 10);
        const std::string to = std::to_string((k + 1) / 10 + 1) + "." +
                               std::to_string((k + 1) % 10);
        const double a = std::stod(from), b = std::stod(to), across = 0.05;
        std::vector<uint8_t> pictures[2];
        for (int path = 0; path < 2; ++path) {
          PreviewRenderer r;
          makePicture(r, horizontal ? 500 : 60, horizontal ? 60 : 500);
          r.config.density = 10;
          r.config.spotSize = spot;
          r.config.drawPointMode = 2;
          r.config.silent = path == 0;  // the printing path lays every footprint
          for (bool back : {false, true}) {
            const double p = back ? b : a, q = back ? a : b;
            if (horizontal) {
              drawLine(r, p, across, q, across, back ? 100 : 0, 0);
            } else {
              drawLine(r, across, p, across, q, back ? 100 : 0, 0);
            }
          }
          pictures[path] = bytesOf(r);
        }
        if (pictures[0] != pictures[1]) {
          ++failures;
          ADD_FAILURE() << (horizontal ? "row" : "column") << " spot " << spot << " from " << from
                        << " to " << to << ": differs at "
                        << firstDifference(pictures[0], pictures[1], horizontal ? 500 : 60);
        }
      }
    }
  }
}

TEST(Line, SharpThresholdTieAlongRowsAndColumns) {
  // The footprint of the worked example walked along a row and along a
  // column: its first row (or column) is entered by exactly the threshold,
  // which passes.
  for (bool horizontal : {true, false}) {
    PreviewRenderer r;
    makePicture(r, 40, 40);
    r.config.density = 4;
    r.config.spotSize = 0.75;
    r.config.drawPointMode = 2;
    r.config.drawPointSharpThreshold = 0.25;
    const double across = 1.0625 - 5, from = 2 - 5, to = 6 - 5;
    if (horizontal)
      drawLine(r, from, across, to, across, 0, 0);
    else
      drawLine(r, across, from, across, to, 0, 0);
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        int a = horizontal ? y : x, b = horizontal ? x : y;
        bool want = a >= 3 && a <= 6 && b >= 7 && b <= 26;
        EXPECT_EQ(level(r, x, y), want ? 0 : 255)
            << (horizontal ? "row walk" : "column walk") << ": " << x << "," << y;
      }
    }
  }
}

TEST(Line, HugeOrInfiniteSegmentsFinishQuickly) {
  struct Case {
    const char* name;
    double x0, y0, x1, y1;
    int rowOrColumn;  // the row (horizontal) or column (vertical) drawn
    bool horizontal;
    int from, to;  // drawn range along it; from > to: not pinned
  } cases[] = {
      {"to x 1e300", 0, 0, 1e300, 0, 51, true, 51, 199},
      {"to x -1e300", 0, 0, -1e300, 0, 51, true, 0, 51},
      {"to y 1e300", 0, 0, 0, 1e300, 51, false, 51, 99},
      {"to x 1e7", 0, 0, 1e7, 0, 51, true, 51, 199},
      {"to x infinity", 0, 0, INFINITY, 0, 51, true, 1, 0},
      {"to y minus infinity", 0, 0, 0, -INFINITY, 51, false, 1, 0},
  };
  for (const auto& c : cases) {
    LineCanvas k;
    drawLine(k.r, c.x0, c.y0, c.x1, c.y1, 0, 0);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 200; ++x) {
        int along = c.horizontal ? x : y;
        int across = c.horizontal ? y : x;
        bool onLine = across == c.rowOrColumn;
        if (c.from <= c.to) {
          bool want = onLine && along >= c.from && along <= c.to;
          EXPECT_EQ(level(k.r, x, y), want ? 0 : 255) << c.name << ": " << x << "," << y;
        } else if (!onLine) {
          EXPECT_EQ(level(k.r, x, y), 255) << c.name << ": " << x << "," << y;
        }
      }
    }
  }
}

TEST(Line, NotANumberDrawsOnlyTheEndFootprint) {
  {
    LineCanvas k;
    std::string out = k.drawWithDebug(NAN, 0, 1, 0);
    EXPECT_EQ(countOf(out, "ceil_x0 = "), 1);
    EXPECT_EQ(darkPixels(k.r), 1);
    EXPECT_EQ(level(k.r, 61, 51), 0);
  }
  {
    LineCanvas k;
    std::string out = k.drawWithDebug(0, 0, 1, NAN);
    EXPECT_EQ(countOf(out, "ceil_x0 = "), 1);
  }
}

// ---------------------------------------------------------------- crop

// A 400 x 400 (or other) picture whose every pixel has a level of its own
// pattern, so that a copy shows where each pixel came from.
int patternAt(int x, int y) { return (x * 7 + y * 13) % 251; }

struct CropCase {
  PreviewRenderer r;
  CropCase(int w, int h, double left, double top, double right, double bottom) {
    makePicture(r, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = r.imageData.get() + (static_cast<size_t>(y) * w + x) * 4;
        p[0] = p[1] = p[2] = static_cast<uint8_t>(patternAt(x, y));
      }
    r.bounds = {left, top, right, bottom};
  }
};

// Checks the cropped picture: width x height, a white border of cm, and the
// block of copied pixels starting at old (x1, y1), copiedW x copiedH in size.
void expectCrop(const PreviewRenderer& r, int width, int height, int cm, int x1, int y1,
                int copiedW, int copiedH, const char* what) {
  ASSERT_EQ(r.imageWidth, width) << what;
  ASSERT_EQ(r.imageHeight, height) << what;
  ASSERT_EQ(r.imageDataSize, static_cast<uint32_t>(width * height * 4)) << what;
  int bad = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = pixelAt(r, x, y);
      int i = x - cm, j = y - cm;
      bool copied = i >= 0 && i < copiedW && j >= 0 && j < copiedH;
      int want = copied ? patternAt(x1 + i, y1 + j) : 255;
      if (p[0] != want || p[1] != want || p[2] != want || p[3] != 255) {
        if (++bad <= 5)
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(p[0])
                        << ", expected " << want;
      }
    }
  }
  EXPECT_EQ(bad, 0) << what;
}

TEST(Crop, WorkedExamples) {
  // Bounds (10, 20)-(30, 25), margin 5, density 10: x1 142, y1 242, x2 358,
  // y2 308.
  {
    CropCase c(400, 400, 10, 20, 30, 25);
    clipBound(c.r);
    expectCrop(c.r, 217, 67, 0, 142, 242, 217, 66, "clipMargin 0");
  }
  {
    CropCase c(400, 400, 10, 20, 30, 25);
    c.r.config.clipMargin = 2.7;
    clipBound(c.r);
    expectCrop(c.r, 221, 71, 2, 142, 242, 217, 66, "clipMargin 2.7");
  }
  {
    CropCase c(400, 400, 10, 20, 30, 25);
    c.r.config.clipMargin = -3;
    clipBound(c.r);
    expectCrop(c.r, 217, 67, 0, 142, 242, 217, 66, "clipMargin -3");
  }
  {
    // Clamped to a 300 x 300 picture: column x2 = 300 lies beyond it.
    CropCase c(300, 300, 10, 20, 30, 25);
    clipBound(c.r);
    expectCrop(c.r, 159, 59, 0, 142, 242, 158, 58, "300 x 300");
  }
  {
    // The offset shifts the bounds like drawing positions.
    CropCase c(400, 400, 12, 23, 32, 28);
    c.r.config.offset = {2, 3, 0};
    clipBound(c.r);
    expectCrop(c.r, 217, 67, 0, 142, 242, 217, 66, "offset 2, 3");
  }
  {
    // A bound shifted below 0 counts as 0 before the slack: x1 = 0.
    CropCase c(400, 400, -8, 20, 30, 25);
    clipBound(c.r);
    expectCrop(c.r, 359, 67, 0, 0, 242, 359, 66, "left -8");
  }
}

TEST(Crop, VerboseLine) {
  CropCase c(400, 400, 10, 20, 30, 25);
  c.r.config.verbose = true;
  CaptureStdout();
  clipBound(c.r);
  EXPECT_EQ(GetCapturedStdout(), "clipBound: clip x1 142 y1 242 x2 358 y2 308\n");
}

TEST(Crop, EmptyRectangleIsReportedAndLeavesThePicture) {
  CropCase c(300, 300, 50, 20, 60, 25);
  const uint8_t* before = c.r.imageData.get();
  CaptureStderr();
  CaptureStdout();
  clipBound(c.r);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(),
            "clipBound: clip error (x1 >= x2 || y1 >= y2)  x1 542 y1 242 x2 300 y2 300\n");
  EXPECT_EQ(c.r.imageData.get(), before);
  EXPECT_EQ(c.r.imageWidth, 300);
  EXPECT_EQ(c.r.imageHeight, 300);
  EXPECT_EQ(level(c.r, 7, 9), patternAt(7, 9));
}

TEST(Crop, EarlyReturns) {
  struct Case {
    const char* name;
    bool fast, picture, drawn;
    const char* verboseText;
  } cases[] = {
      {"fastDetectBounds", true, true, true, "clipBound returned because fastDetectBounds is true"},
      {"nothing drawn", false, true, false, "clipBound returned because bounds is empty"},
      {"no picture", false, false, true, "clipBound returned because imageData is NULL"},
  };
  for (const auto& c : cases) {
    for (bool verbose : {false, true}) {
      PreviewRenderer r;
      if (c.picture) makePicture(r, 40, 30);
      if (c.drawn) r.bounds = {0, 0, 1, 1};
      r.config.fastDetectBounds = c.fast;
      r.config.verbose = verbose;
      const uint8_t* before = r.imageData.get();
      CaptureStderr();
      CaptureStdout();
      clipBound(r);
      EXPECT_EQ(GetCapturedStdout(), verbose ? c.verboseText : "") << c.name;
      EXPECT_EQ(GetCapturedStderr(), "") << c.name;
      EXPECT_EQ(r.imageData.get(), before) << c.name;
      EXPECT_EQ(r.imageWidth, c.picture ? 40 : 1024) << c.name;
    }
  }
}

TEST(Crop, BorderTooLargeForABufferLeavesThePicture) {
  for (double clipMargin : {1e9, 1.5e9, 1e12, static_cast<double>(INFINITY)}) {
    CropCase c(400, 400, 10, 20, 30, 25);
    c.r.config.clipMargin = clipMargin;
    const uint8_t* before = c.r.imageData.get();
    CaptureStderr();
    clipBound(c.r);
    GetCapturedStderr();
    EXPECT_EQ(c.r.imageData.get(), before) << clipMargin;
    EXPECT_EQ(c.r.imageWidth, 400) << clipMargin;
    EXPECT_EQ(c.r.imageHeight, 400) << clipMargin;
    EXPECT_EQ(c.r.imageDataSize, 400u * 400u * 4u) << clipMargin;
    EXPECT_EQ(level(c.r, 7, 9), patternAt(7, 9));
  }
}

// ---------------------------------------------------------------- far segments

// A segment laid as the walk is meant to lay it: shifted onto the canvas, a
// footprint at every position accumulated by repeated addition while n > k,
// then one at the end. Only for segments of a bounded number of steps.
void literalLine(PreviewRenderer& r, double x0, double y0, double x1, double y1, double gray) {
  const RenderConfig& c = r.config;
  const double sx0 = (x0 - c.offset.x) + c.margin, sy0 = (y0 - c.offset.y) + c.margin;
  const double sx1 = (x1 - c.offset.x) + c.margin, sy1 = (y1 - c.offset.y) + c.margin;
  const double dx = sx1 - sx0, dy = sy1 - sy0;
  const double length = dx == 0   ? std::fabs(dy)
                        : dy == 0 ? std::fabs(dx)
                                  : std::sqrt(dy * dy + dx * dx);
  const double n = length * (c.density * 3.0);
  const double sx = dx / n, sy = dy / n;
  double k = 0, p = sx0, q = sy0;
  while (n > k) {
    drawPoint(r, p, q, gray, false);
    k = k + 1;
    p = p + sx;
    q = q + sy;
  }
  drawPoint(r, sx1, sy1, gray, false);
}

int differingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    if (std::memcmp(&a[i], &b[i], 4) != 0) ++n;
  }
  return n;
}

TEST(FarLine, RowOffASmallCanvasLiesWhereTheAccumulatedStepsPutIt) {
  // A job canvas of 20 x 15 units (30 x 25 with its margins, 300 x 250
  // pixels at density 10) and a row from X0 Y5 to X2000 Y5, far beyond the
  // picture: footprints 3 pixels wide (stroke 0.3) whose edges fall on half
  // pixels, so that under the coverage rule with overwrite a pixel's majority
  // is a tie at 0.5, tipped by the last bit of the footprint's position. Also
  // the same row back, a column, and the other pixel rules.
  struct Case {
    const char* what;
    double x0, y0, x1, y1;
    int mode;
  } cases[] = {
      {"row out, coverage with overwrite", 0, 5, 2000, 5, 1},
      {"row back in", 2000, 5, 0, 5, 1},
      {"column out", 5, 0, 5, 2000, 1},
      {"row out, darkening only", 0, 5, 2000, 5, 0},
      {"row out, sharp", 0, 5, 2000, 5, 2},
      {"row from far left to far right", -2000, 3.3, 2000, 3.3, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pictures[2];
    for (int k = 0; k < 2; ++k) {
      PreviewRenderer r;
      makePicture(r, 300, 250);
      r.config.density = 10;
      r.config.spotSize = 0.3;
      r.config.drawPointMode = c.mode;
      if (k == 0) {
        drawLine(r, c.x0, c.y0, c.x1, c.y1, 127.5, 127.5);
      } else {
        literalLine(r, c.x0, c.y0, c.x1, c.y1, 127.5);
      }
      pictures[k] = bytesOf(r);
      if (k == 1) {
        EXPECT_GT(darkPixels(r), 0) << c.what;
      }
    }
    EXPECT_EQ(differingPixels(pictures[0], pictures[1]), 0)
        << c.what << ": first at " << firstDifference(pictures[0], pictures[1], 300);
  }
}

TEST(FarLine, RandomFarSegmentsLieWhereTheAccumulatedStepsPutThem) {
  // Ends on the grids job files use (whole units, tenths, hundredths), far
  // beyond the picture and the box around it or one of them inside: rows,
  // columns, segments across the picture and past it at many slopes, under
  // every pixel rule, with thin and wide strokes.
  struct Rule {
    int mode, bitmapMode;
    double threshold;
  };
  const Rule rules[] = {{0, 0, 0.1}, {1, 0, 0.1},   {2, 0, 0.1},  {2, 0, 0.45},
                        {2, 0, 1.5}, {100, 1, 0.1}, {100, 0, 0.1}};
  const double densities[] = {1, 4, 10};
  const double spots[] = {0.1, 0.5, 1, 3, 12, 160};  // in pixels; the last wider than the picture
  const double grids[] = {1, 10, 100};               // a coordinate is a whole number over this
  const int W = 40, H = 30;
  test_support::Lcg g(31337);
  int failures = 0, far = 0;
  for (int n = 0; n < 700 && failures < 5; ++n) {
    const Rule& rule = rules[n % 7];
    const double density = densities[g.below(3)];
    const double spot = spots[g.below(6)] / density;
    const double grid = grids[g.below(3)];
    // The box beyond which an end is far, in job units, and the picture's extent.
    const double half = 0.5 * density * spot;
    const double box = (W + H + std::min(half, double(W + H)) + 2) / density;
    const double w = W / density, h = H / density;
    auto on = [&](double v) { return std::round(v * grid) / grid; };  // onto the grid
    auto between = [&](double a, double b) { return a + (b - a) * (g.next() * 0x1p-32); };
    auto farOut = [&](double lo, double hi) {  // beyond the box on either side
      const double d = between(1.2, 12) * box;
      return g.below(2) ? lo - d : hi + d;
    };
    double ends[2][2];  // canvas coordinates
    const int kind = g.below(5);
    if (kind == 0) {  // a row across or off the picture
      const double y = between(-0.2 * h, 1.2 * h);
      ends[0][0] = farOut(0, w);
      ends[0][1] = y;
      ends[1][0] = g.below(2) ? between(0, w) : farOut(0, w);
      ends[1][1] = y;
    } else if (kind == 1) {  // a column
      const double x = between(-0.2 * w, 1.2 * w);
      ends[0][0] = x;
      ends[0][1] = farOut(0, h);
      ends[1][0] = x;
      ends[1][1] = g.below(2) ? between(0, h) : farOut(0, h);
    } else if (kind == 2) {  // from inside the picture out
      ends[0][0] = between(0, w);
      ends[0][1] = between(0, h);
      ends[1][0] = g.below(2) ? farOut(0, w) : between(-box, w + box);
      ends[1][1] = farOut(0, h);
    } else if (kind == 3) {  // from far on one side to far on the other, across
      ends[0][0] = -between(1.2, 12) * box;
      ends[1][0] = w + between(1.2, 12) * box;
      const double y = between(0, h);
      const double slope = between(-1, 1) * h / (ends[1][0] - ends[0][0]);
      ends[0][1] = y + slope * ends[0][0];
      ends[1][1] = y + slope * (ends[1][0] - w);
      if (g.below(2)) {  // or down, across the rows
        std::swap(ends[0][0], ends[0][1]);
        std::swap(ends[1][0], ends[1][1]);
        ends[0][0] = ends[0][0] * w / h;
        ends[1][0] = ends[1][0] * w / h;
      }
    } else {  // anywhere far
      for (auto& e : ends) {
        e[0] = g.below(2) ? farOut(0, w) : between(-box, w + box);
        e[1] = farOut(0, h);
      }
    }
    double m[2][2];  // machine coordinates on the grid (the margin is 5 units)
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) m[i][j] = on(ends[i][j] - 5);
    }
    auto isFar = [&](const double* e) {
      const double X = e[0] + 5, Y = e[1] + 5;
      return X < -box || X > w + box || Y < -box || Y > h + box;
    };
    if (isFar(m[0]) || isFar(m[1])) ++far;
    const double gray = g.below(2) ? 0 : 127.5;
    std::vector<uint8_t> pictures[2];
    for (int k = 0; k < 2; ++k) {
      PreviewRenderer r;
      makePicture(r, W, H);
      r.config.density = density;
      r.config.spotSize = spot;
      r.config.drawPointMode = rule.mode;
      r.config.bitmapMode = rule.bitmapMode;
      r.config.drawPointSharpThreshold = rule.threshold;
      if (k == 0) {
        drawLine(r, m[0][0], m[0][1], m[1][0], m[1][1], gray, gray);
      } else {
        literalLine(r, m[0][0], m[0][1], m[1][0], m[1][1], gray);
      }
      pictures[k] = bytesOf(r);
    }
    if (pictures[0] != pictures[1]) {
      ++failures;
      std::ostringstream what;
      what.precision(17);
      what << "case " << n << ": mode " << rule.mode << " bitmapMode " << rule.bitmapMode
           << " threshold " << rule.threshold << " density " << density << " spot " << spot
           << " from (" << m[0][0] << ", " << m[0][1] << ") to (" << m[1][0] << ", " << m[1][1]
           << "): " << differingPixels(pictures[0], pictures[1]) << " pixels differ, first at "
           << firstDifference(pictures[0], pictures[1], W);
      ADD_FAILURE() << what.str();
    }
  }
  EXPECT_GT(far, 600);
}

TEST(FarLine, WalkThatCannotMoveDrawsOnlyItsEnd) {
  // From so far away that a step of a third of a pixel is lost in the
  // rounding of the start: the accumulated walk stands still out there, so
  // none of its footprints reaches the picture, however many steps it has.
  for (double from : {-1e17, 1e17, -5e28}) {
    LineCanvas k;
    drawLine(k.r, from, 0, 10, 0, 0, 0);
    EXPECT_EQ(darkPixels(k.r), 1) << from;
    EXPECT_EQ(level(k.r, 151, 51), 0) << from;  // the end footprint at canvas (15, 5)
  }
}

// ---------------------------------------------------------------- wide lines

// Wide strokes under the coverage rules are finished pixel by pixel from the
// run of footprints that reach each pixel; literalLine lays every footprint.
TEST(WideLine, RandomPathsLeaveWhatEveryFootprintLeaves) {
  // Paths of three segments at every slope, rows and columns among them,
  // short ones, ones across the picture's edges and beyond the box around it,
  // on grids that put footprint edges on whole pixels; strokes of 1 to 100
  // pixels, light and dark grays, over a white picture or one whose every
  // pixel already has a level of its own.
  struct Rule {
    int mode, bitmapMode;
  };
  const Rule rules[] = {{0, 0}, {1, 0}, {100, 0}};
  const double densities[] = {1, 4, 10, 40};
  const double sides[] = {1, 2, 3, 4, 5.5, 8, 10, 12.5, 20, 33.3, 64, 100};  // pixels
  const double grids[] = {1, 10, 100, 0};                                    // 0: anywhere
  const double grays[] = {0, 60, 127.5, 200, 240, 250, 254.7, 255, -20, 300};
  const int W = 48, H = 36;
  test_support::Lcg g(2468);
  auto between = [&](double a, double b) { return a + (b - a) * (g.next() * 0x1p-32); };
  int failures = 0;
  for (int n = 0; n < 1200 && failures < 5; ++n) {
    const Rule& rule = rules[n % 3];
    const double density = densities[g.below(4)];
    const double side = g.below(4) == 0 ? between(1, 100) : sides[g.below(12)];
    const double grid = grids[g.below(4)];
    const double gray = grays[g.below(10)];
    const bool prefilled = g.below(2) == 0;
    // Canvas extent in job units; the machine origin lies 5 units in.
    const double w = W / density, h = H / density;
    auto on = [&](double v) { return grid == 0 ? v : std::round(v * grid) / grid; };
    double pts[4][2];
    const int kind = g.below(6);
    for (auto& pt : pts) {
      pt[0] = between(-0.3 * w, 1.3 * w);
      pt[1] = between(-0.3 * h, 1.3 * h);
    }
    for (int i = 1; i < 4; ++i) {
      if (kind == 1) pts[i][1] = pts[i - 1][1];  // along a row
      if (kind == 2) pts[i][0] = pts[i - 1][0];  // along a column
      if (kind == 3) {                           // short, down to nothing
        const double reach = g.below(3) == 0 ? 0 : between(0, 1.5) / density;
        pts[i][0] = pts[i - 1][0] + between(-reach, reach);
        pts[i][1] = pts[i - 1][1] + between(-reach, reach);
      }
      if (kind == 4 && i == 2) {  // far beyond the picture and back
        pts[i][0] = pts[i - 1][0] + between(-30, 30) * (w + h);
        pts[i][1] = pts[i - 1][1] + between(-30, 30) * (w + h);
      }
    }
    double m[4][2];  // machine coordinates on the grid
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 2; ++j) m[i][j] = on(pts[i][j] - 5);
    }
    std::vector<uint8_t> pictures[2];
    for (int k = 0; k < 2; ++k) {
      PreviewRenderer r;
      makePicture(r, W, H);
      if (prefilled) {
        test_support::Lcg levels(n);
        for (uint32_t b = 0; b < r.imageDataSize; b += 4) {
          uint8_t* px = r.imageData.get() + b;
          px[0] = px[1] = px[2] = static_cast<uint8_t>(levels.below(256));
        }
      }
      r.config.density = density;
      r.config.spotSize = side / density;
      r.config.drawPointMode = rule.mode;
      r.config.bitmapMode = rule.bitmapMode;
      for (int i = 1; i < 4; ++i) {
        if (k == 0) {
          drawLine(r, m[i - 1][0], m[i - 1][1], m[i][0], m[i][1], gray, gray);
        } else {
          literalLine(r, m[i - 1][0], m[i - 1][1], m[i][0], m[i][1], gray);
        }
      }
      pictures[k] = bytesOf(r);
    }
    if (pictures[0] != pictures[1]) {
      ++failures;
      std::ostringstream what;
      what.precision(17);
      what << "case " << n << ": mode " << rule.mode << " density " << density << " side " << side
           << " px, gray " << gray << (prefilled ? ", prefilled" : "") << "; "
           << differingPixels(pictures[0], pictures[1]) << " pixels differ, first at "
           << firstDifference(pictures[0], pictures[1], W) << "; points";
      for (auto& pt : m) what << " (" << pt[0] << ", " << pt[1] << ")";
      ADD_FAILURE() << what.str();
    }
  }
}

TEST(WideLine, EdgesOnWholePixels) {
  // Footprints of whole and half pixels walked along rows, columns and
  // diagonals from starts on whole and half pixels: their edges meet pixel
  // edges exactly, where a pixel of the range is covered by nothing, or by
  // exactly half, and the band tests tie.
  const int W = 40, H = 30;
  int failures = 0;
  for (int mode : {0, 1}) {
    for (double side : {5.0, 6.0, 8.0, 9.0, 13.0}) {
      for (double x0 : {10.0, 10.5, 11.25}) {
        static const double kDirections[][2] = {{1, 0}, {0, 1}, {-1, 0}, {1, 1}, {3, -1}, {0.5, 2}};
        for (const double* dir : kDirections) {
          for (double length : {0.5, 1.0, 7.0, 13.0}) {
            std::vector<uint8_t> pictures[2];
            const double y0 = 14.5;
            const double x1 = x0 + dir[0] * length, y1 = y0 + dir[1] * length;
            for (int k = 0; k < 2; ++k) {
              PreviewRenderer r;
              makePicture(r, W, H, 200);
              r.config.density = 1;
              r.config.margin = 0;
              r.config.spotSize = side;
              r.config.drawPointMode = mode;
              if (k == 0) {
                drawLine(r, x0, y0, x1, y1, 100, 100);
              } else {
                literalLine(r, x0, y0, x1, y1, 100);
              }
              pictures[k] = bytesOf(r);
            }
            if (pictures[0] != pictures[1] && ++failures <= 5) {
              ADD_FAILURE() << "mode " << mode << " side " << side << " from (" << x0 << ", " << y0
                            << ") to (" << x1 << ", " << y1 << "): differs at "
                            << firstDifference(pictures[0], pictures[1], W);
            }
          }
        }
      }
    }
  }
}

TEST(WideLine, LongRunsOfDarkening) {
  // Under darkening only a pixel inside many footprints in a row is lowered
  // by 255 - gray, truncated, once for each: light grays lower it by one
  // level a footprint, so that 255 of them are needed to reach black. Runs
  // of 1 to about 400 footprints, over white and over a mid level.
  const int W = 30, H = 30;
  for (double gray : {254.5, 254.99, 250.0, 200.25}) {
    for (double length : {0.2, 1.0, 30.0, 84.0, 85.0, 130.0}) {  // pixels
      for (int fill : {255, 128}) {
        std::vector<uint8_t> pictures[2];
        for (int k = 0; k < 2; ++k) {
          PreviewRenderer r;
          makePicture(r, W, H, static_cast<uint8_t>(fill));
          r.config.density = 1;
          r.config.margin = 0;
          r.config.spotSize = 100;
          r.config.drawPointMode = 0;
          if (k == 0) {
            drawLine(r, 15.3, 14.1, 15.3 + length, 14.1 + length / 7, gray, gray);
          } else {
            literalLine(r, 15.3, 14.1, 15.3 + length, 14.1 + length / 7, gray);
          }
          pictures[k] = bytesOf(r);
        }
        EXPECT_EQ(pictures[0], pictures[1])
            << "gray " << gray << " length " << length << " over " << fill << ": "
            << firstDifference(pictures[0], pictures[1], W);
      }
    }
  }
}

TEST(WideLine, DebugLinesStillComeFootprintByFootprint) {
  // The printing path lays every footprint and prints each pixel it treats;
  // the picture is the one the quiet path leaves.
  std::vector<uint8_t> pictures[2];
  for (int k = 0; k < 2; ++k) {
    PreviewRenderer r;
    makePicture(r, 40, 30);
    r.config.density = 4;
    r.config.spotSize = 2;  // 8 pixels
    r.config.drawPointMode = 1;
    r.config.debug = k == 1;
    CaptureStdout();
    drawLine(r, -2, -2, 1, -1.5, 60, 60);
    const std::string out = GetCapturedStdout();
    if (k == 1) {
      // Canvas (3, 3) to (6, 3.5): n = sqrt(9.25) x 12 = 36.5, so 37 steps and the end.
      EXPECT_EQ(countOf(out, "ceil_x0 = "), 38);
      EXPECT_GT(countOf(out, "draw point "), 38 * 64);
    } else {
      EXPECT_EQ(out, "");
    }
    pictures[k] = bytesOf(r);
  }
  EXPECT_EQ(pictures[0], pictures[1]) << firstDifference(pictures[0], pictures[1], 40);
}

TEST(WideLine, WideStrokeCostsThePixelsItSweeps) {
  // A stroke 800 pixels wide at density 40 along three sides of a rectangle
  // on a 1600 x 1200 picture: 3000 footprints a side, each reaching over half
  // a million pixels. Laid footprint by footprint that took half a minute.
  std::vector<uint8_t> pictures[3];
  const int modes[] = {0, 1, 100};
  for (int k = 0; k < 3; ++k) {
    const int mode = modes[k];
    PreviewRenderer r;
    makePicture(r, 1600, 1200);
    r.config.density = 40;
    r.config.spotSize = 20;
    r.config.drawPointMode = mode;
    drawLine(r, 0, 5, 25, 5, 127.5, 127.5);
    drawLine(r, 25, 5, 25, 15, 127.5, 127.5);
    drawLine(r, 25, 15, 0, 15, 127.5, 127.5);
    // Inside the last footprint of the last side, where no trailing edge
    // passes: at the gray, or darkened to black under darkening only.
    EXPECT_EQ(level(r, 300, 800), mode == 0 ? 0 : 127) << "mode " << mode;
    pictures[k] = bytesOf(r);
  }
  // 100 without a bitmap mode is the coverage rule with overwrite, as 1 is.
  EXPECT_EQ(pictures[1], pictures[2]);
  EXPECT_NE(pictures[0], pictures[1]);
}

}  // namespace
