// The fast PNG path: the same pixels as the default encoder once decoded,
// stored as 8-bit grey, and the default path for pictures that are not all
// opaque greys.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "png_writer.h"
#include "test_support.h"

namespace {

using Pixels = std::vector<uint8_t>;

struct Decoded {
  unsigned code = 0;
  unsigned width = 0, height = 0;
  Pixels rgba;
};

Decoded decode(const std::vector<uint8_t>& png) {
  Decoded d;
  unsigned char* out = nullptr;
  d.code = lodepng_decode32(&out, &d.width, &d.height, png.data(), png.size());
  if (d.code == 0) d.rgba.assign(out, out + size_t(d.width) * d.height * 4);
  std::free(out);
  return d;
}

// Colour type and bit depth from the IHDR chunk, which always comes first.
std::pair<int, int> storedMode(const std::vector<uint8_t>& png) {
  if (png.size() < 26) return {-1, -1};
  return {png[25], png[24]};
}

// An opaque grey picture whose level at (x, y) is given by f.
Pixels greyPicture(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  Pixels p(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = q[1] = q[2] = f(x, y);
      q[3] = 255;
    }
  }
  return p;
}

// A preview-like picture: white ground, a gradient band, noisy scan rows and
// thin dark lines.
uint8_t previewLevel(uint32_t x, uint32_t y) {
  uint32_t hash = (x * 2654435761u) ^ (y * 40503u);
  hash ^= hash >> 13;
  if (y % 97 == 0 || x % 211 == 0) return 0;
  if (y > 400 && y < 1400 && x > 300 && x < 2500) {
    return static_cast<uint8_t>(40 + (x * 150) / 2500 + (hash & 7));
  }
  return 255;
}

struct Case {
  const char* name;
  uint32_t width, height;
  std::function<uint8_t(uint32_t, uint32_t)> level;
};

TEST(FastPng, DecodesToTheSamePixelsAsTheDefault) {
  const std::vector<Case> cases = {
      {"3000x2000 preview", 3000, 2000, previewLevel},
      {"all white", 640, 480, [](uint32_t, uint32_t) { return uint8_t{255}; }},
      {"all black", 17, 5, [](uint32_t, uint32_t) { return uint8_t{0}; }},
      {"every level", 256, 256,
       [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 7 + y * 13) & 0xff); }},
      {"two levels", 333, 77,
       [](uint32_t x, uint32_t y) { return uint8_t((x ^ y) & 1 ? 0 : 255); }},
      {"one pixel", 1, 1, [](uint32_t, uint32_t) { return uint8_t{128}; }},
      {"one row", 4099, 1, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x % 251); }},
      {"one column", 1, 4099, [](uint32_t, uint32_t y) { return static_cast<uint8_t>(y % 253); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels pixels = greyPicture(c.width, c.height, c.level);
    std::vector<uint8_t> normal, fast;
    ASSERT_EQ(encodePng(pixels.data(), c.width, c.height, normal), 0u);
    ASSERT_EQ(encodePng(pixels.data(), c.width, c.height, fast, true), 0u);
    EXPECT_EQ(storedMode(fast), std::make_pair(0, 8));  // grey, 8 bits

    const Decoded a = decode(normal), b = decode(fast);
    ASSERT_EQ(a.code, 0u);
    ASSERT_EQ(b.code, 0u) << lodepng_error_text(b.code);
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.height, c.height);
    EXPECT_TRUE(a.rgba == b.rgba);
    EXPECT_TRUE(b.rgba == pixels);
  }
}

// A single pixel that is not an opaque grey sends the picture down the
// default path, so nothing is lost in the grey form.
TEST(FastPng, PicturesThatAreNotOpaqueGreyKeepEveryByte) {
  struct Odd {
    const char* name;
    size_t byte;  // which byte of pixel (5, 3) is changed
    uint8_t value;
  };
  const std::vector<Odd> cases = {
      {"red differs", 0, 10}, {"green differs", 1, 10}, {"blue differs", 2, 10},
      {"not opaque", 3, 254}, {"transparent", 3, 0},
  };
  for (const Odd& o : cases) {
    SCOPED_TRACE(o.name);
    Pixels pixels = greyPicture(40, 30, [](uint32_t x, uint32_t) { return uint8_t(x * 6); });
    pixels[(3 * 40 + 5) * 4 + o.byte] = o.value;
    std::vector<uint8_t> fast;
    ASSERT_EQ(encodePng(pixels.data(), 40, 30, fast, true), 0u);
    EXPECT_NE(storedMode(fast), std::make_pair(0, 8));
    const Decoded d = decode(fast);
    ASSERT_EQ(d.code, 0u);
    EXPECT_TRUE(d.rgba == pixels);
  }
}

TEST(FastPng, SaveImageWritesTheGreyFile) {
  test_support::ScratchDir dir;
  const std::string path = dir.file("fast.png");
  test_support::writeFile(path, "old contents");
  const Pixels pixels = greyPicture(300, 200, previewLevel);
  ASSERT_EQ(saveImage(path, pixels.data(), 300, 200, true), 0u);

  const std::string bytes = test_support::readFile(path);
  const std::vector<uint8_t> png(bytes.begin(), bytes.end());
  EXPECT_EQ(storedMode(png), std::make_pair(0, 8));
  const Decoded d = decode(png);
  ASSERT_EQ(d.code, 0u);
  EXPECT_TRUE(d.rgba == pixels);
  // Only the picture is left behind, no temporary file.
  EXPECT_EQ(dir.entries().size(), 1u);

  // A folder that does not exist fails as the default path does.
  EXPECT_EQ(saveImage(dir.file("missing/fast.png"), pixels.data(), 300, 200, true), 79u);
}

// A picture without pixels gets the default encoder's answer either way.
TEST(FastPng, EmptyPictureTakesTheDefaultPath) {
  const uint8_t none[4] = {255, 255, 255, 255};
  for (auto [w, h] : {std::make_pair(0u, 10u), std::make_pair(10u, 0u)}) {
    std::vector<uint8_t> normal, fast;
    EXPECT_EQ(encodePng(none, w, h, normal), encodePng(none, w, h, fast, true));
    EXPECT_TRUE(normal == fast);
  }
}

}  // namespace
