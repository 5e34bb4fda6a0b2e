#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kChunk = 1 << 20;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path, uint64_t maxLine) {
  if (path.find('\0') != std::string::npos) return false;
  maxLine_ = maxLine == 0 ? kDefaultMaxLine : std::min(maxLine, uint64_t{1} << 62);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  // A line of maxLine_ bytes and its line feed always fit; one byte more
  // without a line feed is a line too long.
  buf_.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, maxLine_ + 1)));
  return true;
}

// Moves the unread bytes to the front and reads more behind them; the buffer
// grows only for a line longer than itself, up to the limit.
bool LineReader::refill() {
  if (eof_ || fd_ < 0) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    // The buffer holds one line without its line feed. Past the limit, or
    // past what memory can hold, what is read of it goes and the rest of it,
    // up to its line feed, is passed over.
    bool pass = buf_.size() > maxLine_;
    if (pass) {
      ++long_;
    } else {
      try {
        buf_.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{buf_.size()} * 2,
                                                           maxLine_ + 1)));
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
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the job file like its end does.
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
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
