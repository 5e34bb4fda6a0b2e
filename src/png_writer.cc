#include "png_writer.h"

#include "core_budget.h"
#include "png_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <lodepng.h>

#ifdef LASER_PREVIEW_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

static_assert(kPngStopped == kOutputStopped, "a stopped write is a stopped save");

namespace {

// Pixels taken between two looks at the stop flag.
constexpr size_t kStopPiece = size_t{1} << 20;

bool stopSet(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

#ifdef LASER_PREVIEW_HAVE_LIBDEFLATE
// libdeflate's fastest level: on a Sub-filtered photo the file comes out
// within a few per cent of the default encoder's, at a tenth of its time.
constexpr int kFastLevel = 1;

// LodePNG's zlib hook: the whole zlib stream from libdeflate. LodePNG frees
// the output with free(), so it comes from malloc().
// The compression is not begun once the stop flag (the settings' context)
// is set.
unsigned deflateZlib(unsigned char** out, size_t* outSize, const unsigned char* in, size_t inSize,
                     const LodePNGCompressSettings* settings) {
  if (stopSet(static_cast<const std::atomic<bool>*>(settings->custom_context))) return kPngStopped;
  libdeflate_compressor* c = libdeflate_alloc_compressor(kFastLevel);
  if (!c) return 83;
  const size_t bound = libdeflate_zlib_compress_bound(c, inSize);
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(bound));
  size_t n = buf ? libdeflate_zlib_compress(c, in, inSize, buf, bound) : 0;
  libdeflate_free_compressor(c);
  if (n == 0) {
    std::free(buf);
    return 83;
  }
  *out = buf;
  *outSize = n;
  return 0;
}
#endif

// The grey bytes of an RGBA picture, or false when a pixel is not an opaque
// grey (and so would not survive the grey encoding) or when the stop flag is
// seen set (stopped true).
bool toGrey(const uint8_t* pixels, size_t count, std::vector<uint8_t>& grey,
            const std::atomic<bool>* stop, bool& stopped) {
  grey.resize(count);
  uint8_t* g = grey.data();
  uint32_t bad = 0;
  for (size_t from = 0; from < count; from += kStopPiece) {
    if (stopSet(stop)) {
      stopped = true;
      return false;
    }
    const size_t to = std::min(count, from + kStopPiece);
    for (size_t i = from; i < to; ++i) {
      // The four bytes R, G, B, A as one little- or big-endian word: an opaque
      // grey is the level in the three colour bytes and 255 in the alpha byte.
      uint32_t word;
      std::memcpy(&word, pixels + 4 * i, 4);
      const uint32_t v = pixels[4 * i];
      uint32_t want;
      const uint8_t bytes[4] = {uint8_t(v), uint8_t(v), uint8_t(v), 0xff};
      std::memcpy(&want, bytes, 4);
      bad |= word ^ want;
      g[i] = uint8_t(v);
    }
  }
  return bad == 0;
}

unsigned encodeGrey(const uint8_t* grey, uint32_t width, uint32_t height, std::vector<uint8_t>& png,
                    const std::atomic<bool>* stop) {
  LodePNGState state;
  lodepng_state_init(&state);
  state.info_raw.colortype = LCT_GREY;
  state.info_raw.bitdepth = 8;
  state.info_png.color.colortype = LCT_GREY;
  state.info_png.color.bitdepth = 8;
  state.encoder.auto_convert = 0;
  state.encoder.filter_strategy = LFS_ONE;  // Sub: cheap, and good on scanned rows
#ifdef LASER_PREVIEW_HAVE_LIBDEFLATE
  state.encoder.zlibsettings.custom_zlib = deflateZlib;
  state.encoder.zlibsettings.custom_context = stop;
#else
  // Built without libdeflate: LodePNG's deflate with Huffman codes only (no
  // match search), its quickest setting that still compresses; on a
  // 3000 x 2000 photo about twice libdeflate's time and a file two fifths larger.
  state.encoder.zlibsettings.use_lz77 = 0;
#endif
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned code = lodepng_encode(&out, &size, grey, width, height, &state);
  if (stopSet(stop)) code = kPngStopped;
  if (code == 0) png.assign(out, out + size);
  std::free(out);
  lodepng_state_cleanup(&state);
  return code;
}

}  // namespace

unsigned encodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& png, bool fast, const std::atomic<bool>* stop) {
  if (fast && width > 0 && height > 0) {
    std::vector<uint8_t> grey;
    bool stopped = false;
    if (toGrey(pixels, size_t(width) * height, grey, stop, stopped)) {
      const unsigned code = encodeGrey(grey.data(), width, height, png, stop);
      if (code == kPngStopped) png.clear();
      return code;
    }
    if (stopped) {
      png.clear();
      return kPngStopped;
    }
  }
  // The rows' blocks are matched on the cores the call can spare; the bytes
  // are the same on any number.
  const unsigned threads = std::clamp(coresToSpare(), 1u, 8u);
  return encodeDefaultPng(pixels, width, height, png, nullptr, threads, stop);
}

unsigned saveImage(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                   bool fast, const std::atomic<bool>* stop) {
  std::vector<uint8_t> png;
  unsigned code = encodePng(pixels, width, height, png, fast, stop);
  if (code != 0) return code;
  if (stop && stop->load()) return kPngStopped;
  return writeOutputFile(path, png.data(), png.size(), stop);
}

const char* saveImageErrorText(unsigned code) {
  if (code == kPngStopped) return "stopped before writing";
  if (const char* text = outputFileErrorText(code)) return text;
  return lodepng_error_text(code);
}
