#include "png_writer.h"

#include "png_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <lodepng.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all bytes, going on after short writes and interrupted calls.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Permissions a plainly created file would get: read and write for all, less the umask.
mode_t plainFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// libdeflate's fastest level: on a Sub-filtered photo the file comes out
// within a few per cent of the default encoder's, at a tenth of its time.
constexpr int kFastLevel = 1;

// LodePNG's zlib hook: the whole zlib stream from libdeflate. LodePNG frees
// the output with free(), so it comes from malloc().
unsigned deflateZlib(unsigned char** out, size_t* outSize, const unsigned char* in,
                     size_t inSize, const LodePNGCompressSettings*) {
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

// The grey bytes of an RGBA picture, or false when a pixel is not an opaque
// grey (and so would not survive the grey encoding).
bool toGrey(const uint8_t* pixels, size_t count, std::vector<uint8_t>& grey) {
  grey.resize(count);
  uint8_t* g = grey.data();
  uint32_t bad = 0;
  for (size_t i = 0; i < count; ++i) {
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
  return bad == 0;
}

unsigned encodeGrey(const uint8_t* grey, uint32_t width, uint32_t height,
                    std::vector<uint8_t>& png) {
  LodePNGState state;
  lodepng_state_init(&state);
  state.info_raw.colortype = LCT_GREY;
  state.info_raw.bitdepth = 8;
  state.info_png.color.colortype = LCT_GREY;
  state.info_png.color.bitdepth = 8;
  state.encoder.auto_convert = 0;
  state.encoder.filter_strategy = LFS_ONE;  // Sub: cheap, and good on scanned rows
  state.encoder.zlibsettings.custom_zlib = deflateZlib;
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned code = lodepng_encode(&out, &size, grey, width, height, &state);
  if (code == 0) png.assign(out, out + size);
  std::free(out);
  lodepng_state_cleanup(&state);
  return code;
}

}  // namespace

unsigned encodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& png, bool fast) {
  if (fast && width > 0 && height > 0) {
    std::vector<uint8_t> grey;
    if (toGrey(pixels, size_t(width) * height, grey)) {
      return encodeGrey(grey.data(), width, height, png);
    }
  }
  return encodeDefaultPng(pixels, width, height, png);
}

unsigned saveImage(const std::string& path, const uint8_t* pixels, uint32_t width,
                   uint32_t height, bool fast) {
  std::vector<uint8_t> png;
  unsigned code = encodePng(pixels, width, height, png, fast);
  if (code != 0) return code;
  // A path with a NUL in it names another file than the caller meant.
  if (path.empty() || path.find('\0') != std::string::npos) return 79;

  // The new picture goes to a temporary file beside the target and replaces
  // it only once complete, so a failed write leaves any earlier file intact.
  // A link is written through, as opening it would: the file it names is the
  // one replaced. An existing file keeps its permissions.
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  mode_t mode = plainFileMode();
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 79;
    mode = st.st_mode & 07777;
  }
  const size_t slash = target.rfind('/');
  std::string temp =
      (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
      ".laser-preview-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return 79;
  ::fchmod(fd, mode);
  if (!writeAll(fd, png.data(), png.size())) code = kPngWriteFailed;
  if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
  if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = kPngRenameFailed;
  if (code != 0) ::unlink(temp.c_str());
  return code;
}

const char* saveImageErrorText(unsigned code) {
  switch (code) {
    case kPngWriteFailed:
      return "failed to write file";
    case kPngCloseFailed:
      return "failed to close file";
    case kPngRenameFailed:
      return "failed to replace file";
    default:
      return lodepng_error_text(code);
  }
}
