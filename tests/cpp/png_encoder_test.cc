// The default PNG encoder against LodePNG's own: the same bytes for random
// grey pictures of every size and level set (palettes of 1, 2 and 4 bits,
// greys of 1, 2, 4 and 8 bits, every row filter), and for pictures that are
// not opaque grey.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "png_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes lodePng(const Bytes& rgba, uint32_t w, uint32_t h, unsigned& code) {
  unsigned char* out = nullptr;
  size_t size = 0;
  code = lodepng_encode_memory(&out, &size, rgba.data(), w, h, LCT_RGBA, 8);
  Bytes png;
  if (out) png.assign(out, out + size);
  std::free(out);
  return png;
}

// Checks that our encoder gives LodePNG's code and bytes; returns whether
// the picture was encoded here rather than handed to LodePNG.
bool sameAsLodePng(const Bytes& rgba, uint32_t w, uint32_t h, const std::string& what) {
  unsigned refCode = 0;
  const Bytes ref = lodePng(rgba, w, h, refCode);
  Bytes ours;
  PngStageTimes times;
  const unsigned code = encodeDefaultPng(rgba.data(), w, h, ours, &times);
  EXPECT_EQ(code, refCode) << what;
  EXPECT_TRUE(ours == ref) << what << ": " << ours.size() << " bytes against " << ref.size();
  return times.own;
}

// The IHDR's colour type and bit depth.
std::pair<int, int> storedMode(const Bytes& png) { return {png[25], png[24]}; }

// The filter type of every row of an unfiltered-size IDAT of 8-bit greys.
std::set<int> filterTypes(const Bytes& png, uint32_t w) {
  std::set<int> types;
  // Signature and IHDR take 33 bytes; an 8-bit grey has no PLTE, so IDAT follows.
  const uint32_t len = uint32_t(png[33]) << 24 | uint32_t(png[34]) << 16 | uint32_t(png[35]) << 8 |
                       png[36];
  unsigned char* raw = nullptr;
  size_t rawSize = 0;
  if (lodepng_zlib_decompress(&raw, &rawSize, png.data() + 41, len,
                              &lodepng_default_decompress_settings) == 0) {
    for (size_t i = 0; i < rawSize; i += w + 1) types.insert(raw[i]);
  }
  std::free(raw);
  return types;
}

Bytes greyPicture(const std::vector<uint8_t>& levels) {
  Bytes p(levels.size() * 4);
  for (size_t i = 0; i < levels.size(); ++i) {
    p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = levels[i];
    p[4 * i + 3] = 255;
  }
  return p;
}

// A level set: count levels drawn from the values allowed.
std::vector<uint8_t> pickLevels(std::mt19937& gen, const std::vector<uint8_t>& allowed,
                                size_t count) {
  std::vector<uint8_t> pool = allowed;
  std::shuffle(pool.begin(), pool.end(), gen);
  pool.resize(std::min(count, pool.size()));
  return pool;
}

std::vector<uint8_t> multiplesOf(unsigned step) {
  std::vector<uint8_t> v;
  for (unsigned x = 0; x <= 255; x += step) v.push_back(uint8_t(x));
  return v;
}

// A picture of w x h levels from the set: scattered, in runs along the rows,
// or a smooth ramp with noise (which the Sub, Up, Average and Paeth filters
// each win on some rows).
std::vector<uint8_t> layout(std::mt19937& gen, uint32_t w, uint32_t h,
                            const std::vector<uint8_t>& set, int style) {
  std::vector<uint8_t> px(size_t(w) * h, 255);
  std::uniform_int_distribution<size_t> pick(0, set.size() - 1);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t run = set[pick(gen)];
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t& v = px[size_t(y) * w + x];
      if (style == 0) {
        v = set[pick(gen)];
      } else if (style == 1) {
        if (gen() % 23 == 0) run = set[pick(gen)];
        v = run;
      } else {
        const unsigned ramp = (x * 3 + y * (y % 3 + 1) + (gen() % 5)) % 256;
        v = set[std::min<size_t>(ramp * set.size() / 256, set.size() - 1)];
      }
    }
  }
  return px;
}

TEST(DefaultPngEncoder, RandomGreyPicturesMatchLodePng) {
  std::vector<uint8_t> every;
  for (unsigned v = 0; v < 256; ++v) every.push_back(uint8_t(v));
  struct LevelSet {
    const char* name;
    std::vector<uint8_t> allowed;
    size_t count;
  } sets[] = {
      {"one level", every, 1},
      {"two levels", every, 2},
      {"up to four levels", every, 4},
      {"up to sixteen levels", every, 16},
      {"seventeen levels", every, 17},
      {"a hundred levels", every, 100},
      {"every level", every, 256},
      {"black and white", {0, 255}, 2},
      {"2-bit greys", multiplesOf(85), 4},
      {"4-bit greys, few", multiplesOf(17), 5},
      {"4-bit greys, all", multiplesOf(17), 16},
      {"4-bit greys and one 8-bit level", {0, 17, 34, 51, 68, 85, 102, 119, 200}, 9},
  };
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {1, 1},  {2, 1},   {1, 2},  {3, 3},   {4, 4},   {5, 3},   {7, 2},     {8, 1},
      {9, 5},  {15, 2},  {16, 3}, {17, 4},  {18, 3},  {31, 5},  {32, 2},    {33, 7},
      {47, 3}, {64, 16}, {1, 40}, {100, 1}, {129, 9}, {257, 5}, {300, 200},
  };
  std::mt19937 gen(14);
  std::set<std::pair<int, int>> modes;
  std::set<int> filters;
  int own = 0, cases = 0;
  for (const LevelSet& s : sets) {
    for (auto [w, h] : sizes) {
      for (int style = 0; style < 3; ++style) {
        const std::vector<uint8_t> set = pickLevels(gen, s.allowed, s.count);
        const Bytes rgba = greyPicture(layout(gen, w, h, set, style));
        const std::string what = std::string(s.name) + ", " + std::to_string(w) + " x " +
                                 std::to_string(h) + ", style " + std::to_string(style);
        own += sameAsLodePng(rgba, w, h, what);
        ++cases;
        Bytes png;
        ASSERT_EQ(encodeDefaultPng(rgba.data(), w, h, png), 0u);
        modes.insert(storedMode(png));
        if (storedMode(png) == std::make_pair(0, 8)) {
          for (int t : filterTypes(png, w)) filters.insert(t);
        }
      }
    }
  }
  EXPECT_EQ(own, cases) << "every opaque grey picture is encoded here";
  // The cases reach every mode LodePNG chooses for greys (an 8-bit palette
  // never: greys take no more bits), and every row filter.
  const std::set<std::pair<int, int>> all = {{0, 1}, {0, 2}, {0, 4}, {0, 8},
                                             {3, 1}, {3, 2}, {3, 4}};
  EXPECT_EQ(modes, all);
  EXPECT_EQ(filters, (std::set<int>{0, 1, 2, 3, 4}));
}

TEST(DefaultPngEncoder, PicturesThatAreNotOpaqueGreyMatchLodePng) {
  std::mt19937 gen(7);
  struct Case {
    const char* name;
    uint32_t w, h;
    std::function<void(Bytes&)> make;
  };
  auto grey = [&](uint32_t w, uint32_t h) {
    return greyPicture(layout(gen, w, h, {0, 64, 128, 255}, 0));
  };
  const std::vector<Case> cases = {
      {"random RGBA", 40, 30,
       [&](Bytes& p) {
         for (auto& b : p) b = uint8_t(gen());
       }},
      {"one coloured pixel", 40, 30, [](Bytes& p) { p[4 * 77 + 1] ^= 1; }},
      {"one translucent pixel", 40, 30, [](Bytes& p) { p[4 * 77 + 3] = 128; }},
      {"one transparent pixel", 40, 30, [](Bytes& p) { p[4 * 77 + 3] = 0; }},
      {"transparent pixel in a tiny picture", 4, 4, [](Bytes& p) { p[3] = 0; }},
      {"last pixel coloured", 17, 3, [](Bytes& p) { p[p.size() - 2] ^= 0x40; }},
      {"few colours", 50, 20,
       [&](Bytes& p) {
         const uint8_t c[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 128}};
         for (size_t i = 0; i < p.size() / 4; ++i) std::memcpy(&p[4 * i], c[gen() % 3], 4);
       }},
  };
  for (const Case& c : cases) {
    Bytes p = grey(c.w, c.h);
    c.make(p);
    EXPECT_FALSE(sameAsLodePng(p, c.w, c.h, c.name)) << c.name << " goes to LodePNG";
  }
}

TEST(DefaultPngEncoder, PicturesWithoutPixelsGetLodePngsAnswer) {
  const Bytes one = {255, 255, 255, 255};
  for (auto [w, h] : {std::make_pair(0u, 0u), std::make_pair(0u, 10u), std::make_pair(10u, 0u)}) {
    sameAsLodePng(one, w, h, std::to_string(w) + " x " + std::to_string(h));
  }
}

}  // namespace
