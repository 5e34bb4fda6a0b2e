#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#if defined(__EMSCRIPTEN__)
#include <random>
#else
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "diagnostics.h"

namespace {

constexpr int kMaxLinks = 40;    // links followed on one path, as the kernel does
constexpr int kNameTries = 100;  // fresh temporary names tried before giving up
// How often a wait for a FIFO's reader, or for room in a pipe or device,
// looks at the stop flag.
constexpr int kStopPollMs = 20;
// The most bytes handed to one write: the stop flag is looked at between them.
constexpr size_t kWritePiece = size_t{1} << 20;

bool stopSet(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// Waits until fd takes bytes again; false (kOutputStopped in code) once the
// stop flag is set, or kPngWriteFailed when the wait fails.
bool waitForRoom(int fd, const std::atomic<bool>* stop, unsigned& code) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (stopSet(stop)) {
      code = kOutputStopped;
      return false;
    }
    const int n = ::poll(&p, 1, stop ? kStopPollMs : -1);
    if (n > 0) return true;  // room, or the reader gone: the write says which
    if (n < 0 && errno != EINTR) {
      code = kPngWriteFailed;
      return false;
    }
  }
}

// Writes all bytes, going on after short writes and interrupted calls, a
// piece at a time with a look at the stop flag before each; a descriptor
// that takes nothing now (a full pipe opened without blocking) is waited
// for. 0, kPngWriteFailed or kOutputStopped.
unsigned writeAll(int fd, const uint8_t* data, size_t size,
                  const std::atomic<bool>* stop = nullptr) {
  while (size > 0) {
    if (stopSet(stop)) return kOutputStopped;
    ssize_t n = ::write(fd, data, std::min(size, kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      unsigned code = kPngWriteFailed;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom(fd, stop, code)) continue;
      return code;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The folder part of a path: "." for a bare name.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Fills bytes with unpredictable ones; false when the system gives none.
// WebAssembly runtimes have no getrandom: the library's random device draws
// on the host's source there.
bool randomBytes(unsigned char* bytes, size_t size) {
#if !defined(__EMSCRIPTEN__)
  return ::getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
#else
  try {
    std::random_device device;
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(device());
    return true;
  } catch (...) {
    return false;
  }
#endif
}

// A name for a temporary file in folder that is not likely to be taken:
// ".laser-preview-" and six random letters or digits.
std::string tempName(const std::string& folder) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!randomBytes(bytes, sizeof bytes)) {
    // No random bytes to be had: the process, a count and the clock.
    static std::atomic<uint64_t> count{0};
    uint64_t x = (uint64_t(::getpid()) << 40) ^ (count.fetch_add(1) + 1) * 0x9e3779b97f4a7c15ull ^
                 uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      x ^= x >> 29;
      x *= 0xbf58476d1ce4e5b9ull;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string name = (folder == "/" ? std::string() : folder) + "/.laser-preview-";
  for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
  return name;
}

// Creates a new, empty temporary file in folder, its name in name; -1 (with
// errno) when none can be made.
int namedTemp(const std::string& folder, std::string& name) {
  for (int i = 0; i < kNameTries; ++i) {
    name = tempName(folder);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives an anonymous file (O_TMPFILE) a temporary name in folder; false when
// the system offers no way to (no /proc and no right to link by descriptor).
bool nameAnonymous(int fd, const std::string& folder, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int i = 0; i < kNameTries; ++i) {
    name = tempName(folder);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno == EEXIST) continue;
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST) break;
  }
  name.clear();
  return false;
}

// Writes the bytes into a new file that is to replace existing (when there
// is one): the new file takes its owner where that is allowed and its
// permissions, never its set-user or set-group bit.
unsigned fill(int fd, const struct stat* existing, const uint8_t* data, size_t size,
              const std::atomic<bool>* stop) {
  if (existing) {
    const uid_t owner = ::geteuid() == 0 ? existing->st_uid : static_cast<uid_t>(-1);
    if (::fchown(fd, owner, existing->st_gid) != 0) {
      // Not allowed: the file stays ours, in our group.
    }
    ::fchmod(fd, existing->st_mode & 0777);
  }
  return writeAll(fd, data, size, stop);
}

// Writes over the bytes of the regular file at path, as a shell's ">" does,
// when it cannot be replaced; the warning says why and what a failed write
// would leave. A stop is looked at only before the first byte: once begun,
// the file is written whole.
unsigned writeInPlace(const std::string& path, const char* why, const uint8_t* data, size_t size,
                      const std::atomic<bool>* stop) {
  if (stopSet(stop)) return kOutputStopped;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 79;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 79;
  }
  reportError("Warning: saveImage(\"" + path + "\") written in place: " + why +
              ", so a failed write leaves it incomplete");
  if (st.st_mode & (S_ISUID | S_ISGID)) ::fchmod(fd, st.st_mode & 0777);
  unsigned code = 0;
  if (writeAll(fd, data, size) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    code = kPngWriteFailed;
  }
  if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
  return code;
}

// Replaces the regular file target (existing: what stands there now, or null
// for a new file) with a complete file of the bytes. The file is made
// without a name in target's folder where the system allows it and named
// only just before the rename, so that a process killed on the way leaves
// nothing; elsewhere it is a named temporary file from the start. A stop
// before the rename leaves the target as it was and no temporary file.
unsigned replaceFile(const std::string& target, const struct stat* existing, const uint8_t* data,
                     size_t size, const std::atomic<bool>* stop) {
  const std::string folder = folderOf(target);
  std::string temp;
  unsigned code = 0;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    code = fill(fd, existing, data, size, stop);
    const bool named = code == 0 && nameAnonymous(fd, folder, temp);
    if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
    if (code != 0) {
      if (named) ::unlink(temp.c_str());
      return code;
    }
  }
  if (temp.empty()) {
    fd = namedTemp(folder, temp);
    if (fd < 0) {
      if (existing && (errno == EACCES || errno == EPERM)) {
        return writeInPlace(target, "its folder takes no new file", data, size, stop);
      }
      return 79;
    }
    code = fill(fd, existing, data, size, stop);
    if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
    if (code != 0) {
      ::unlink(temp.c_str());
      return code;
    }
  }
  if (stopSet(stop)) {
    ::unlink(temp.c_str());
    return kOutputStopped;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // A folder that lets us make files but not replace this one (sticky).
    if (existing && (err == EACCES || err == EPERM)) {
      return writeInPlace(target, "its folder lets no other file take its name", data, size, stop);
    }
    return kPngRenameFailed;
  }
  return 0;
}

// Opens a character device or FIFO for writing. Without a stop flag a
// FIFO's open waits for its reader, as any writer's does. With one it does
// not wait: while the FIFO has no reader (ENXIO) the open is tried again every
// few milliseconds until one comes or the flag is set (-1, stopped true). A
// device is opened as a writer opens it, then made not to block, so that a
// write it cannot take now is waited for with an eye on the flag; the
// descriptor is ours alone, its flags no one else's.
int openAsItStands(const std::string& path, bool fifo, const std::atomic<bool>* stop,
                   bool& stopped) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  if (!stop) return ::open(path.c_str(), kFlags);
  if (!fifo) {
    const int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) {
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    return fd;
  }
  for (;;) {
    if (stopSet(stop)) {
      stopped = true;
      return -1;
    }
    const int fd = ::open(path.c_str(), kFlags | O_NONBLOCK);
    if (fd >= 0 || (errno != ENXIO && errno != EINTR)) return fd;
    ::poll(nullptr, 0, kStopPollMs);
  }
}

// Writes into a character device or FIFO as it stands. A stop ends the
// writing between two writes: what the reader has been given is its own.
unsigned writeAsItStands(const std::string& path, bool fifo, const uint8_t* data, size_t size,
                         const std::atomic<bool>* stop) {
  bool stopped = false;
  int fd = openAsItStands(path, fifo, stop, stopped);
  if (stopped) return kOutputStopped;
  if (fd < 0) return 79;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    ::close(fd);
    return 79;
  }
  unsigned code = writeAll(fd, data, size, stop);
  if (::close(fd) != 0 && code == 0) code = kPngCloseFailed;
  return code;
}

// The name a new file at path is to have: path itself, or where the last of
// its links points when it is a dangling link. False when that cannot be
// told (a loop of links, an unreadable link, something that appeared there).
bool nameToCreate(const std::string& path, std::string& name) {
  std::string p = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      name = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) return false;
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return false;
    to.resize(static_cast<size_t>(n));
    p = to[0] == '/' ? to : folderOf(p) + "/" + to;
  }
  return false;
}

}  // namespace

unsigned writeOutputFile(const std::string& path, const uint8_t* data, size_t size,
                         const std::atomic<bool>* stop) {
  // A path with a NUL in it names another file than the caller meant.
  if (path.empty() || path.find('\0') != std::string::npos) return 79;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return 79;
    std::string name;
    if (!nameToCreate(path, name)) return 79;
    return replaceFile(name, nullptr, data, size, stop);
  }
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    return writeAsItStands(path, S_ISFIFO(st.st_mode), data, size, stop);
  }
  if (S_ISDIR(st.st_mode)) return kOutputIsFolder;
  if (S_ISSOCK(st.st_mode)) return kOutputIsSocket;
  if (S_ISBLK(st.st_mode)) return kOutputIsBlockDevice;
  if (!S_ISREG(st.st_mode)) return 79;

  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) return 79;
  if (!S_ISLNK(own.st_mode)) return replaceFile(path, &st, data, size, stop);
  // Through links the file at their end is replaced, in its own folder.
  std::string target;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat at;
  if (target.empty() || ::stat(target.c_str(), &at) != 0 || at.st_dev != st.st_dev ||
      at.st_ino != st.st_ino) {
    // A file that no name leads to (a deleted file still open, reached
    // through /proc): only its bytes can be changed.
    return writeInPlace(path, "it has no name of its own to replace", data, size, stop);
  }
  return replaceFile(target, &st, data, size, stop);
}

const char* outputFileErrorText(unsigned code) {
  switch (code) {
    case kPngWriteFailed:
      return "failed to write file";
    case kPngCloseFailed:
      return "failed to close file";
    case kPngRenameFailed:
      return "failed to replace file";
    case kOutputIsFolder:
      return "the path names a folder, not a file";
    case kOutputIsSocket:
      return "the path names a socket, not a file";
    case kOutputIsBlockDevice:
      return "the path names a block device, not a file";
    case kOutputStopped:
      return "stopped while writing";
    default:
      return nullptr;
  }
}
