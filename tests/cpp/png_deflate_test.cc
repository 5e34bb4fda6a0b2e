// The rows' zlib stream against LodePNG's compressor with its default
// settings: the same bytes on one thread and on several, for data that drives
// every branch of the matching (long zero runs, hash collisions, repeats just
// inside and just past the window, matches of every length, lazy matches) and
// for sizes at the edges of the blocks.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "png_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes lodePngZlib(const Bytes& data) {
  LodePNGCompressSettings settings;
  lodepng_compress_settings_init(&settings);
  unsigned char* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(lodepng_zlib_compress(&out, &size, data.data(), data.size(), &settings), 0u);
  Bytes zlib(out, out + size);
  std::free(out);
  return zlib;
}

void expectSameStream(const Bytes& data, const std::string& what,
                      std::initializer_list<unsigned> threadCounts = {1, 3}) {
  const Bytes ref = lodePngZlib(data);
  for (unsigned threads : threadCounts) {
    Bytes ours;
    ASSERT_EQ(compressRows(data.data(), data.size(), ours, threads), 0u) << what;
    ASSERT_EQ(ours.size(), ref.size()) << what << " on " << threads << " threads";
    size_t first = 0;
    while (first < ref.size() && ours[first] == ref[first]) ++first;
    ASSERT_EQ(first, ref.size()) << what << " on " << threads << " threads: first difference";
  }
}

// Makers of test data, each from a seeded generator.
using Maker = std::function<Bytes(std::mt19937&, size_t)>;

struct Kind {
  const char* name;
  Maker make;
};

Bytes fromAlphabet(std::mt19937& rng, size_t n, const std::vector<uint8_t>& letters) {
  Bytes b(n);
  for (auto& v : b) v = letters[rng() % letters.size()];
  return b;
}

// Rows of a grey photo as the row filters leave them: small differences
// around zero, runs of white, a few edges.
Bytes filteredPhoto(std::mt19937& rng, size_t n) {
  Bytes b(n);
  const size_t row = 97 + rng() % 900;
  int level = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % row == 0) {
      b[i] = uint8_t(rng() % 5);  // the filter type byte
      continue;
    }
    if (rng() % 64 == 0) level = int(rng() % 9) - 4;
    const int noise = (rng() % 4 == 0) ? int(rng() % 7) - 3 : 0;
    b[i] = uint8_t(level + noise);
  }
  return b;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"random bytes",
       [](std::mt19937& rng, size_t n) {
         Bytes b(n);
         for (auto& v : b) v = uint8_t(rng());
         return b;
       }},
      {"two letters",
       [](std::mt19937& rng, size_t n) {
         return fromAlphabet(rng, n, {'a', 'b'});
       }},
      {"sixteen letters",
       [](std::mt19937& rng, size_t n) {
         std::vector<uint8_t> letters;
         for (uint8_t c = 0; c < 16; ++c) letters.push_back(uint8_t(c * 17));
         return fromAlphabet(rng, n, letters);
       }},
      // Bytes whose three-byte hashes collide often (x ^ y << 4 ^ z << 8 over
      // nibble-aligned values), so chains hold triples that differ.
      {"colliding hashes",
       [](std::mt19937& rng, size_t n) {
         return fromAlphabet(rng, n, {0x00, 0x10, 0x01, 0x11, 0xf0, 0x0f});
       }},
      // Zero runs of every length, longer than a match too, with lone bytes
      // between: the chains of equal zero runs.
      {"zero runs",
       [](std::mt19937& rng, size_t n) {
         Bytes b(n, 0);
         for (size_t i = 0; i < n;) {
           const size_t run = (rng() % 3 == 0) ? rng() % 700 : rng() % 12;
           i += run;
           if (i < n) b[i++] = uint8_t(1 + rng() % 3);
         }
         return b;
       }},
      // Rows of white between burned ones: zero runs longer than the window.
      {"white rows",
       [](std::mt19937& rng, size_t n) {
         Bytes b(n, 0);
         for (size_t i = rng() % 9000; i < n; i += 1 + rng() % 9000) {
           for (size_t j = 0, len = rng() % 40; j < len && i < n; ++j) b[i++] = uint8_t(rng() % 4);
         }
         return b;
       }},
      // A stretch repeated at a distance just inside, at and just past the
      // window, with a few bytes changed: matches of every length and lazy
      // choices between them.
      {"repeats near the window",
       [](std::mt19937& rng, size_t n) {
         Bytes b(n);
         const size_t periods[] = {1, 2, 3, 7, 64, 255, 258, 259, 1000, 2046, 2047, 2048, 2049};
         const size_t period = periods[rng() % (sizeof periods / sizeof *periods)];
         for (size_t i = 0; i < n; ++i) {
           b[i] = i < period ? uint8_t(rng() % 7) : b[i - period];
           if (rng() % 97 == 0) b[i] = uint8_t(rng() % 7);
         }
         return b;
       }},
      {"filtered photo rows", filteredPhoto},
  };
  return k;
}

// At least want bytes spliced from parts of random kinds, each up to most bytes.
Bytes spliced(std::mt19937& rng, size_t want, size_t most) {
  Bytes data;
  while (data.size() < want) {
    const Bytes part = kinds()[rng() % kinds().size()].make(rng, 1 + rng() % most);
    data.insert(data.end(), part.begin(), part.end());
  }
  return data;
}

// Sizes at the edges of matches, the window and the blocks (64 KiB blocks up
// to half a megabyte, an eighth of the data above, 256 KiB from 2 MiB).
TEST(RowsStream, SameBytesAsLodePngAtTheEdgesOfBlocks) {
  const size_t sizes[] = {0,     1,     2,      3,      4,      5,      257,
                          258,   259,   2047,   2048,   2049,   65535,  65536,
                          65537, 65539, 131075, 524223, 524224, 524225, 600001};
  std::mt19937 rng(20261223);
  for (const Kind& kind : kinds()) {
    for (size_t n : sizes) {
      const Bytes data = kind.make(rng, n);
      expectSameStream(data, std::string(kind.name) + ", " + std::to_string(n) + " bytes");
      if (HasFatalFailure()) return;
    }
  }
}

// Many small streams of mixed kinds: the choices of the match finder across
// seeds, then a few spliced from several kinds at random lengths.
TEST(RowsStream, SameBytesAsLodePngOnRandomData) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const Kind& kind = kinds()[rng() % kinds().size()];
    const size_t n = rng() % 9000;
    expectSameStream(kind.make(rng, n), std::string(kind.name) + " #" + std::to_string(i), {1});
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 12; ++i) {
    const Bytes data = spliced(rng, 70000 + rng() % 400000, 30000);
    expectSameStream(data, "spliced #" + std::to_string(i), {1, 2, 5, 16});
    if (HasFatalFailure()) return;
  }
}

// A big picture's rows: 256 KiB blocks, more blocks than threads, and blocks
// whose matches reach back into the block before.
TEST(RowsStream, SameBytesAsLodePngOnManyBlocks) {
  std::mt19937 rng(3);
  expectSameStream(filteredPhoto(rng, 2900000), "2.9 MB of photo rows", {1, 4, 7});
}

// The threads share nothing but the chains handed over and the blocks'
// places: any number of them gives the one-thread stream (run under TSan).
TEST(RowsStream, SameBytesOnAnyNumberOfThreads) {
  std::mt19937 rng(11);
  for (int i = 0; i < 6; ++i) {
    const Bytes data = spliced(rng, 600000 + rng() % 1500000, 60000);
    Bytes one;
    ASSERT_EQ(compressRows(data.data(), data.size(), one, 1), 0u);
    for (unsigned threads : {2u, 3u, 8u, 64u}) {
      Bytes many;
      ASSERT_EQ(compressRows(data.data(), data.size(), many, threads), 0u);
      ASSERT_TRUE(many == one) << data.size() << " bytes on " << threads << " threads";
    }
  }
}

}  // namespace
