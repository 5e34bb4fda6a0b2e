#include "png_encoder.h"

#include "png_deflate.h"

#include <lodepng.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Pixels (or row bytes) a stage handles between two looks at the stop flag.
constexpr size_t kStopPiece = size_t{1} << 20;

bool stopSet(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// The stage clock: reads the time only when stage times were asked for.
struct StageClock {
  PngStageTimes* times;
  Clock::time_point last;
  explicit StageClock(PngStageTimes* t) : times(t) {
    if (times) last = Clock::now();
  }
  void lap(double PngStageTimes::*stage) {
    if (!times) return;
    const Clock::time_point now = Clock::now();
    times->*stage += std::chrono::duration<double>(now - last).count();
    last = now;
  }
};

// ---------------------------------------------------------------------------
// The grey levels of the picture

// Copies the level of every pixel into grey and marks the levels that occur
// in seen; false when a pixel is not an opaque grey (R = G = B, A = 255).
bool takeGreyLevels(const uint8_t* px, size_t count, uint8_t* grey, uint8_t seen[256]) {
  size_t i = 0;
  uint32_t bad = 0;
#if defined(__SSE2__)
  // Sixteen pixels at a time. In each 32-bit lane (R | G << 8 | B << 16 |
  // A << 24 on this little-endian target) an opaque grey equals its R byte
  // repeated three times under an alpha of 255.
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  __m128i wrong = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * i + 16 * k));
      r[k] = _mm_and_si128(v, low);
      const __m128i want = _mm_or_si128(_mm_or_si128(r[k], _mm_slli_epi32(r[k], 8)),
                                        _mm_or_si128(_mm_slli_epi32(r[k], 16), opaque));
      wrong = _mm_or_si128(wrong, _mm_xor_si128(v, want));
    }
    const __m128i g = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), g);
    // A run of one level (the white ground, a burned row) marks one level.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(grey[i])))) == 0xffff) {
      seen[grey[i]] = 1;
    } else {
      for (size_t k = 0; k < 16; ++k) seen[grey[i + k]] = 1;
    }
  }
  bad = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(wrong, _mm_setzero_si128()))) ^
        0xffffu;
#endif
  for (; i < count; ++i) {
    const uint8_t* p = px + 4 * i;
    bad |= static_cast<uint32_t>((p[0] ^ p[1]) | (p[0] ^ p[2]) | (p[3] ^ 0xff));
    grey[i] = p[0];
    seen[p[0]] = 1;
  }
  return bad == 0;
}

// The bits a grey level needs: the levels of 2- and 4-bit greys are the
// multiples of 85 and of 17.
unsigned levelBits(unsigned level) {
  if (level == 0 || level == 255) return 1;
  if (level % 17 == 0) return level % 85 == 0 ? 2 : 4;
  return 8;
}

// ---------------------------------------------------------------------------
// Rows stored without a filter: palette indices, or greys of fewer than 8 bits

// Packs the codes of one row's levels, first pixel in the high bits, and
// zero bits after the last pixel.
void packRow(const uint8_t* grey, uint32_t width, const uint8_t code[256], unsigned depth,
             uint8_t* out) {
  if (depth == 8) {
    for (uint32_t x = 0; x < width; ++x) out[x] = code[grey[x]];
    return;
  }
  const uint32_t perByte = 8 / depth;
  uint32_t x = 0;
  for (; x + perByte <= width; x += perByte) {
    unsigned acc = 0;
    for (uint32_t k = 0; k < perByte; ++k) acc = (acc << depth) | code[grey[x + k]];
    *out++ = static_cast<uint8_t>(acc);
  }
  if (x < width) {
    unsigned acc = 0, n = 0;
    for (; x < width; ++x, ++n) acc = (acc << depth) | code[grey[x]];
    *out = static_cast<uint8_t>(acc << (depth * (perByte - n)));
  }
}

// ---------------------------------------------------------------------------
// Rows of 8-bit greys: each row takes the filter whose output has the least
// sum, bytes counted as signed differences (filter None: as plain bytes)

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int(b) - int(c));
  const int pb = std::abs(int(a) - int(c));
  const int pc = std::abs(int(a) + int(b) - 2 * int(c));
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The byte of filter type t at x, from the raw x, its left neighbour a, the
// byte above b and the one above a, c.
uint8_t filtered(unsigned t, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
  switch (t) {
    case 1:
      return uint8_t(x - a);
    case 2:
      return uint8_t(x - b);
    case 3:
      return uint8_t(x - ((unsigned(a) + b) >> 1));
    case 4:
      return uint8_t(x - paeth(a, b, c));
    default:
      return x;
  }
}

// A difference byte counted by its size: 0 to 127 as they are, 128 to 255
// (negative) as 255 less the byte.
unsigned weight(uint8_t s) { return s < 128 ? s : 255u - s; }

// Adds the sums of the five filters over bytes [from, to) of a row (from > 0
// or the row's first byte, whose left and upper-left neighbours are 0).
void addSumsScalar(const uint8_t* cur, const uint8_t* prev, size_t from, size_t to,
                   uint64_t sums[5]) {
  for (size_t i = from; i < to; ++i) {
    const uint8_t x = cur[i], b = prev[i];
    const uint8_t a = i ? cur[i - 1] : 0, c = i ? prev[i - 1] : 0;
    sums[0] += x;
    for (unsigned t = 1; t < 5; ++t) sums[t] += weight(filtered(t, x, a, b, c));
  }
}

void filterScalar(unsigned t, const uint8_t* cur, const uint8_t* prev, size_t from, size_t to,
                  uint8_t* out) {
  for (size_t i = from; i < to; ++i) {
    out[i] = filtered(t, cur[i], i ? cur[i - 1] : 0, prev[i], i ? prev[i - 1] : 0);
  }
}

#if defined(__SSE2__)
// Sixteen bytes at once: the predictions of each filter from the left (a),
// upper (b) and upper-left (c) bytes.
__m128i averageDown(__m128i a, __m128i b) {
  // _mm_avg_epu8 rounds up; the filter's average rounds down.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The Paeth prediction of eight bytes widened to 16 bits.
__m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(p), pb = abs16(q), pc = abs16(_mm_add_epi16(p, q));
  const __m128i takeB = _mm_cmplt_epi16(pb, pa);
  const __m128i best = select(takeB, b, a);
  const __m128i takeC = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
  return select(takeC, c, best);
}

__m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
  const __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
  return _mm_packus_epi16(lo, hi);
}

// The sum of the weights of sixteen difference bytes, in two 64-bit lanes.
__m128i weightSum(__m128i s) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_xor_si128(s, _mm_cmpgt_epi8(z, s)), z);
}

uint64_t lanes(__m128i v) {
  uint64_t l[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l), v);
  return l[0] + l[1];
}
#endif

// The sums of the five filters over the whole row.
void rowSums(const uint8_t* cur, const uint8_t* prev, size_t len, uint64_t sums[5]) {
  for (int t = 0; t < 5; ++t) sums[t] = 0;
  size_t i = 0;
#if defined(__SSE2__)
  if (len > 16) {
    addSumsScalar(cur, prev, 0, 1, sums);
    i = 1;
    const __m128i z = _mm_setzero_si128();
    __m128i s0 = z, s1 = z, s2 = z, s3 = z, s4 = z;
    for (; i + 16 <= len; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 1));
      s0 = _mm_add_epi64(s0, _mm_sad_epu8(x, z));
      s1 = _mm_add_epi64(s1, weightSum(_mm_sub_epi8(x, a)));
      s2 = _mm_add_epi64(s2, weightSum(_mm_sub_epi8(x, b)));
      s3 = _mm_add_epi64(s3, weightSum(_mm_sub_epi8(x, averageDown(a, b))));
      s4 = _mm_add_epi64(s4, weightSum(_mm_sub_epi8(x, paeth8(a, b, c))));
    }
    sums[0] += lanes(s0);
    sums[1] += lanes(s1);
    sums[2] += lanes(s2);
    sums[3] += lanes(s3);
    sums[4] += lanes(s4);
  }
#endif
  addSumsScalar(cur, prev, i, len, sums);
}

// Writes the row filtered with type t.
void filterRow(unsigned t, const uint8_t* cur, const uint8_t* prev, size_t len, uint8_t* out) {
  if (t == 0) {
    std::memcpy(out, cur, len);
    return;
  }
  size_t i = 0;
#if defined(__SSE2__)
  if (len > 16) {
    filterScalar(t, cur, prev, 0, 1, out);
    i = 1;
    for (; i + 16 <= len; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      __m128i p;
      if (t == 1) {
        p = a;
      } else if (t == 2) {
        p = b;
      } else if (t == 3) {
        p = averageDown(a, b);
      } else {
        p = paeth8(a, b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 1)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, p));
    }
  }
#endif
  filterScalar(t, cur, prev, i, len, out);
}

// ---------------------------------------------------------------------------
// Chunks

// CRC-32 of PNG chunks (reflected, polynomial 0xedb88320), eight bytes a step.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    }
  }
};

uint32_t crc32(const uint8_t* p, size_t n) {
  static const CrcTables tables;
  const auto& t = tables.t;
  uint32_t c = 0xffffffffu;
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t lo =
        c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

// Appends a chunk: length, type, data and the CRC of type and data.
void putChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  put32(out, static_cast<uint32_t>(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, crc32(out.data() + start, size + 4));
}

// LodePNG's whole encoder, for the pictures not encoded here.
unsigned encodeByLodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& png) {
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned code = lodepng_encode_memory(&out, &size, pixels, width, height, LCT_RGBA, 8);
  if (code == 0) png.assign(out, out + size);
  std::free(out);
  return code;
}

unsigned encodeGreyPicture(const uint8_t* pixels, uint32_t width, uint32_t height,
                           std::vector<uint8_t>& png, PngStageTimes* times, unsigned threads,
                           const std::atomic<bool>* stop) {
  StageClock clock(times);
  const size_t count = size_t(width) * height;
  std::vector<uint8_t> grey(count);
  uint8_t seen[256] = {};
  bool allGrey = true;
  for (size_t at = 0; at < count && allGrey; at += kStopPiece) {
    if (stopSet(stop)) return kPngStopped;
    allGrey =
        takeGreyLevels(pixels + 4 * at, std::min(kStopPiece, count - at), grey.data() + at, seen);
  }
  if (!allGrey) {
    if (stopSet(stop)) return kPngStopped;
    grey = std::vector<uint8_t>();
    return encodeByLodePng(pixels, width, height, png);
  }
  if (times) times->own = true;
  clock.lap(&PngStageTimes::scan);

  // The stored mode, as LodePNG chooses it for opaque greys: a palette when
  // its indices take fewer bits than the greys and the picture has at least
  // two pixels per colour, else grey at the least depth that holds every
  // level exactly.
  unsigned colours = 0, bits = 1;
  for (unsigned v = 0; v < 256; ++v) {
    if (!seen[v]) continue;
    ++colours;
    if (levelBits(v) > bits) bits = levelBits(v);
  }
  const unsigned paletteBits = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
  const bool palette = count >= 2 * size_t(colours) && bits > paletteBits;
  const unsigned depth = palette ? paletteBits : bits;

  // The palette lists the levels in the order they first occur.
  uint8_t code[256] = {};
  std::vector<uint8_t> plte;
  if (palette) {
    uint8_t listed[256] = {};
    for (size_t i = 0; i < count && plte.size() < 3 * size_t(colours); ++i) {
      if (i % kStopPiece == 0 && stopSet(stop)) return kPngStopped;
      const uint8_t v = grey[i];
      if (listed[v]) continue;
      listed[v] = 1;
      code[v] = static_cast<uint8_t>(plte.size() / 3);
      plte.insert(plte.end(), {v, v, v});
    }
  } else {
    for (unsigned v = 0; v < 256; ++v) code[v] = static_cast<uint8_t>(v >> (8 - depth));
  }

  // The rows as the zlib stream takes them: a filter type byte, then the row.
  // Palette indices and greys under 8 bits are stored unfiltered.
  const size_t lineBytes = (size_t(width) * depth + 7) / 8;
  std::vector<uint8_t> raw(size_t(height) * (lineBytes + 1));
  // Rows between two looks at the stop flag.
  const uint32_t rowsPerPiece = uint32_t(std::max<size_t>(1, kStopPiece / width));
  if (palette || depth < 8) {
    for (uint32_t y = 0; y < height; ++y) {
      if (y % rowsPerPiece == 0 && stopSet(stop)) return kPngStopped;
      uint8_t* out = &raw[y * (lineBytes + 1)];
      out[0] = 0;
      packRow(&grey[size_t(y) * width], width, code, depth, out + 1);
    }
  } else {
    const std::vector<uint8_t> zeros(width, 0);
    const uint8_t* prev = zeros.data();
    for (uint32_t y = 0; y < height; ++y) {
      if (y % rowsPerPiece == 0 && stopSet(stop)) return kPngStopped;
      const uint8_t* cur = &grey[size_t(y) * width];
      uint64_t sums[5];
      rowSums(cur, prev, width, sums);
      unsigned best = 0;
      for (unsigned t = 1; t < 5; ++t) {
        if (sums[t] < sums[best]) best = t;
      }
      uint8_t* out = &raw[y * (lineBytes + 1)];
      out[0] = static_cast<uint8_t>(best);
      filterRow(best, cur, prev, width, out + 1);
      prev = cur;
    }
  }
  grey = std::vector<uint8_t>();
  clock.lap(&PngStageTimes::rows);

  std::vector<uint8_t> zlib;
  const unsigned error = compressRows(raw.data(), raw.size(), zlib, threads, stop);
  raw = std::vector<uint8_t>();
  clock.lap(&PngStageTimes::deflate);
  if (error) return error;

  png.clear();
  png.reserve(8 + 25 + (plte.empty() ? 0 : 12 + plte.size()) + 12 + zlib.size() + 12);
  static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  png.insert(png.end(), signature, signature + 8);
  const uint8_t ihdr[13] = {uint8_t(width >> 24),
                            uint8_t(width >> 16),
                            uint8_t(width >> 8),
                            uint8_t(width),
                            uint8_t(height >> 24),
                            uint8_t(height >> 16),
                            uint8_t(height >> 8),
                            uint8_t(height),
                            uint8_t(depth),
                            uint8_t(palette ? 3 : 0),
                            0,
                            0,
                            0};
  putChunk(png, "IHDR", ihdr, sizeof ihdr);
  // Every palette entry is opaque, so there is no tRNS chunk.
  if (palette) putChunk(png, "PLTE", plte.data(), plte.size());
  putChunk(png, "IDAT", zlib.data(), zlib.size());
  putChunk(png, "IEND", nullptr, 0);
  clock.lap(&PngStageTimes::chunks);
  return 0;
}

}  // namespace

unsigned encodeDefaultPng(const uint8_t* pixels, uint32_t width, uint32_t height,
                          std::vector<uint8_t>& png, PngStageTimes* times, unsigned threads,
                          const std::atomic<bool>* stop) {
  if (times) *times = PngStageTimes();
  if (stopSet(stop)) {
    png.clear();
    return kPngStopped;
  }
  // A picture without pixels, or one too large for LodePNG's 32-bit row
  // arithmetic, gets exactly what LodePNG makes of it.
  const uint64_t rgbaBytes = uint64_t(width) * height * 4;
  if (width == 0 || height == 0 || rgbaBytes + height > UINT32_MAX) {
    return encodeByLodePng(pixels, width, height, png);
  }
  try {
    const unsigned code = encodeGreyPicture(pixels, width, height, png, times, threads, stop);
    if (code == kPngStopped) png.clear();
    return code;
  } catch (const std::bad_alloc&) {
    png.clear();
    return 83;  // memory allocation failed
  }
}
