// Small helpers shared by the unit tests: a scratch folder per test, a white
// picture of a chosen size, pixel reads, whole-file reads and writes, numbers
// as job files write them and a digest of bytes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "draw_settings.h"
#include "preview_renderer.h"
#include "rasterizer.h"
#include "time_estimator.h"

// One move through the time estimate as a reading hands it on, the drawn
// bounds and the position moved by it; with flushMoves, the end of the job
// instead, which times what is still queued.
inline void recordMove(PreviewRenderer& r, int n, double x, double y, double z, double feed,
                       double power, bool moved, bool flushMoves) {
  EstimateTiming estimate;
  if (flushMoves) return estimate.finish(r);
  TimedMove m;
  m.motion = static_cast<int8_t>(n);
  m.to[0] = x;
  m.to[1] = y;
  m.to[2] = z;
  m.feed = feed;
  m.power = power;
  m.moved = moved;
  estimate.move(r, m);
}

// The drawing calls on a renderer's settings and picture as they are now.
inline void drawPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray) {
  drawPixel(drawTargetOf(r), x, y, gray);
}
inline void darkenPixel(PreviewRenderer& r, int32_t x, int32_t y, double gray, double coverage) {
  darkenPixel(drawTargetOf(r), x, y, gray, coverage);
}
inline void drawPoint(PreviewRenderer& r, double cx, double cy, double gray, bool isDot) {
  drawPoint(drawTargetOf(r), cx, cy, gray, isDot);
}
inline void drawLine(PreviewRenderer& r, double x0, double y0, double x1, double y1, double gray,
                     double red) {
  drawLine(drawTargetOf(r), x0, y0, x1, y1, gray, red);
}

namespace test_support {

// A small deterministic generator, so that generated jobs and texts are the
// same on every machine.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // A whole number from 0 to n - 1.
  int below(size_t n) { return static_cast<int>(next() % n); }
  char pick(const std::string& from) { return from[static_cast<size_t>(below(from.size()))]; }

 private:
  uint64_t state_;
};

// A number as job files write it: fixed point to a thousandth, trailing
// zeros dropped, no "-0".
inline std::string num(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", v);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// FNV-1a 64 of n bytes: the digest the tests pin decoded pictures by.
inline uint64_t fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// How much longer a time limit of a test may be under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kSlowdown = 5.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr double kSlowdown = 5.0;
#else
inline constexpr double kSlowdown = 1.0;
#endif
#else
inline constexpr double kSlowdown = 1.0;
#endif

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/lp_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~ScratchDir() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Names of the entries of the folder, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

 private:
  static void removeTree(const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      chmod(p.c_str(), 0700);
      if (DIR* d = opendir(p.c_str())) {
        while (dirent* e = readdir(d)) {
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          removeTree(p + "/" + e->d_name);
        }
        closedir(d);
      }
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the renderer a picture of width x height pixels, every byte 255.
inline void makePicture(PreviewRenderer& r, int32_t width, int32_t height, uint8_t fill = 255) {
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  std::memset(p, 255, bytes);
  if (fill != 255) {
    for (size_t i = 0; i < bytes; i += 4) p[i] = p[i + 1] = p[i + 2] = fill;
  }
  r.imageData.reset(p);
  r.imageWidth = width;
  r.imageHeight = height;
  r.imageDataSize = static_cast<uint32_t>(bytes);
}

inline const uint8_t* pixelAt(const PreviewRenderer& r, int32_t x, int32_t y) {
  return r.imageData.get() + (static_cast<size_t>(y) * r.imageWidth + x) * 4;
}

// The R byte of pixel (x, y), the level that R, G and B share.
inline int level(const PreviewRenderer& r, int32_t x, int32_t y) { return pixelAt(r, x, y)[0]; }

// Number of pixels whose R byte is not 255.
inline int darkPixels(const PreviewRenderer& r) {
  int n = 0;
  for (int32_t y = 0; y < r.imageHeight; ++y)
    for (int32_t x = 0; x < r.imageWidth; ++x)
      if (level(r, x, y) != 255) ++n;
  return n;
}

// Number of occurrences of needle in text.
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace test_support
