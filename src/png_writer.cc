#include "png_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

}  // namespace

unsigned encodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& png) {
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned code = lodepng_encode_memory(&out, &size, pixels, width, height, LCT_RGBA, 8);
  if (code == 0) png.assign(out, out + size);
  std::free(out);
  return code;
}

unsigned saveImage(const std::string& path, const uint8_t* pixels, uint32_t width,
                   uint32_t height) {
  std::vector<uint8_t> png;
  unsigned code = encodePng(pixels, width, height, png);
  if (code != 0) return code;
  // A path with a NUL in it names another file than the caller meant.
  if (path.empty() || path.find('\0') != std::string::npos) return 79;

  // The new picture goes to a temporary file beside the target and replaces
  // it only once complete, so a failed write leaves any earlier file intact.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 79;
  const size_t slash = path.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                     ".laser-preview-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return 79;
  ::fchmod(fd, plainFileMode());
  if (!writeAll(fd, png.data(), png.size())) code = kPngWriteFailed;
  if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = kPngRenameFailed;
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
