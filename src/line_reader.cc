#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kChunk = 1 << 20;
// How often a wait for a FIFO or a device looks at the stop flag.
constexpr int kStopPollMs = 20;
}  // namespace

namespace {

// Writes all of [data, data + n) to fd; false with errno set when it cannot.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A temporary file in folder with no name: removed by the system when its
// last descriptor closes. -1 with errno set when none can be made.
// Not every file system knows O_TMPFILE; where it fails, a named file is made
// and unlinked at once.
int unnamedFile(const std::string& folder) {
#ifdef O_TMPFILE
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/laser-preview-job-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  ::unlink(name.c_str());
  return named;
}

}  // namespace

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
  if (copyFd_ >= 0) ::close(copyFd_);
}

bool LineReader::open(const std::string& path, uint64_t maxLine) {
  if (path.find('\0') != std::string::npos) return false;
  maxLine_ = maxLine == 0 ? kDefaultMaxLine : std::min(maxLine, uint64_t{1} << 62);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer with no way to
  // stop it; a regular file ignores the flag. A read that finds nothing yet
  // waits in waitForInput instead.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  if (regular_) size_ = static_cast<uint64_t>(st.st_size);
  // A FIFO's read finds its end (0) while no writer has opened it yet; only
  // poll tells that apart from the real end.
  pollFirst_ = S_ISFIFO(st.st_mode);
  // A line of maxLine_ bytes and its line feed always fit; one byte more
  // without a line feed is a line too long.
  buf_.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, maxLine_ + 1)));
  return true;
}

void LineReader::openBytes(std::string_view bytes, uint64_t maxLine) {
  maxLine_ = maxLine == 0 ? kDefaultMaxLine : std::min(maxLine, uint64_t{1} << 62);
  inMemory_ = true;
  mem_ = bytes.data();
  memSize_ = bytes.size();
  size_ = memSize_;
  pos_ = 0;
  restart();
}

size_t LineReader::readAt(uint64_t offset, char* to, size_t n) const {
  if (inMemory_) {
    if (offset >= memSize_) return 0;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(n, memSize_ - offset));
    std::memcpy(to, mem_ + offset, got);
    return got;
  }
  size_t got = 0;
  while (fd_ >= 0 && got < n) {
    const ssize_t k = ::pread(fd_, to + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

void LineReader::skipTo(uint64_t offset) {
  if (inMemory_) {
    pos_ = static_cast<size_t>(std::min<uint64_t>(offset, memSize_));
    consumed_ = offset;
    return;
  }
  if (fd_ < 0) return;
  eof_ = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0;
  begin_ = end_ = 0;
  dropping_ = false;
  consumed_ = offset;
}

uint64_t LineReader::roomForLine() const {
  const uint64_t start = consumed_;        // the line's first byte in the file
  const uint64_t last = start + maxLine_;  // where its line feed is at the latest
  uint64_t at = start + end_;              // the first byte not in the buffer
  char ahead[16 << 10];
  while (at <= last) {
    // Up to the limit (128 MiB by default) read ahead: the stop flag is
    // looked at between pieces; refill sees it set and stops.
    if (stop_ && stop_->load(std::memory_order_relaxed)) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof ahead, last + 1 - at));
    const size_t got = readAt(at, ahead, want);
    if (const void* lf = std::memchr(ahead, '\n', got)) {
      return at + static_cast<uint64_t>(static_cast<const char*>(lf) - ahead) + 1 - start;
    }
    at += got;
    if (got < want) return std::max<uint64_t>(at - start + 1, buf_.size() + 1);  // the file ends
  }
  return 0;
}

// Moves the unread bytes to the front and reads more behind them; the buffer
// grows only for a line longer than itself, up to the limit.
bool LineReader::refill() {
  if (eof_ || fd_ < 0) return false;
  if (stop_ && stop_->load(std::memory_order_relaxed)) return stopNow();
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    // The buffer holds one line without its line feed. Past the limit, or
    // past what memory can hold, what is read of it goes and the rest of it,
    // up to its line feed, is passed over.
    // A file read in place is first read ahead for the line's end: a line
    // past the limit is then passed over without ever being held, and one
    // within it gets its room at once rather than by doubling.
    const uint64_t room = buf_.size() > maxLine_ ? 0
                          : readableAt()
                              ? roomForLine()
                              : std::min<uint64_t>(uint64_t{buf_.size()} * 2, maxLine_ + 1);
    if (stop_ && stop_->load(std::memory_order_relaxed)) return stopNow();
    bool pass = room == 0;
    if (pass) {
      ++long_;
    } else {
      try {
        buf_.resize(static_cast<size_t>(room));
      } catch (const std::bad_alloc&) {
        pass = true;
        ++dropped_;
      }
    }
    if (pass) {
      consumed_ += end_;
      end_ = 0;
      dropping_ = true;
    }
  }
  for (;;) {
    if (pollFirst_ && !waitForInput()) return false;
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pollFirst_ || waitForInput()) continue;
      return false;
    }
    if (n <= 0) {
      // A read error ends the job file like its end does.
      eof_ = true;
      return false;
    }
    if (copyFd_ >= 0 && copyErrno_ == 0 &&
        !writeAll(copyFd_, buf_.data() + end_, static_cast<size_t>(n))) {
      copyErrno_ = errno;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::keepCopy(const std::string& folder) {
  if (copyFd_ >= 0) return true;
  copyFd_ = unnamedFile(folder);
  if (copyFd_ < 0) return false;
  copyErrno_ = 0;
  return true;
}

bool LineReader::rewind() {
  if (inMemory_) {
    pos_ = 0;
    restart();
    return true;
  }
  if (copyFd_ >= 0) {
    if (copyErrno_ != 0) {
      errno = copyErrno_;
      return false;
    }
    // Whatever the source still holds is read into the copy first, so that
    // the second reading sees the whole job even when the first stopped early.
    while (refill()) {
      begin_ = end_ = 0;
    }
    if (copyErrno_ != 0) {
      errno = copyErrno_;
      return false;
    }
    struct stat st;
    if (::fstat(copyFd_, &st) != 0) return false;
    ::close(fd_);
    fd_ = copyFd_;
    copyFd_ = -1;
    regular_ = true;
    pollFirst_ = false;
    size_ = static_cast<uint64_t>(st.st_size);
  } else if (!regular_) {
    errno = ESPIPE;
    return false;
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  restart();
  return true;
}

void LineReader::restart() {
  begin_ = end_ = 0;
  consumed_ = 0;
  eof_ = false;
  dropping_ = false;
  dropped_ = 0;
  long_ = 0;
}

bool LineReader::stopNow() {
  stopped_ = true;
  eof_ = true;
  pos_ = memSize_;
  begin_ = end_ = 0;
  return false;
}

// Before a FIFO's read, and when a device has nothing to read. poll reports a
// FIFO readable once it has bytes or once a writer has come and gone (not
// while none has opened it), so the wait, like a blocking open and read,
// lasts until input or its end comes.
bool LineReader::waitForInput() {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return stopNow();
    const int n = ::poll(&p, 1, stop_ ? kStopPollMs : -1);
    if (n > 0) return true;  // readable, ended or failed: the read says which
    if (n < 0 && errno != EINTR) {
      eof_ = true;  // a failed wait ends the job file like a read error does
      return false;
    }
  }
}

// The unread bytes hold no line feed: reads more until one comes or the file
// ends.
bool LineReader::nextAfterRefill(std::string_view& line) {
  for (;;) {
    const size_t scanned = end_ - begin_;  // where the search goes on after the move
    if (!refill()) break;
    if (dropping_) {
      const void* lf = std::memchr(buf_.data() + begin_, '\n', end_ - begin_);
      if (!lf) {
        consumed_ += end_ - begin_;
        begin_ = end_;
        continue;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
      consumed_ += at + 1 - begin_;
      begin_ = at + 1;
      dropping_ = false;
      const void* hit = std::memchr(buf_.data() + begin_, '\n', end_ - begin_);
      if (hit) {
        take(line, static_cast<size_t>(static_cast<const char*>(hit) - buf_.data()));
        return true;
      }
      continue;
    }
    const void* hit = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (hit) {
      take(line, static_cast<size_t>(static_cast<const char*>(hit) - buf_.data()));
      return true;
    }
  }
  if (begin_ == end_) return false;
  // The last line has no line feed.
  line = std::string_view(buf_.data() + begin_, end_ - begin_);
  consumed_ += end_ - begin_;
  begin_ = end_;
  return true;
}
