// Reads a job file as lines through one large buffer, without a copy or an
// allocation per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens a regular file (not a folder); false when it cannot be read.
  bool open(const std::string& path);

  // The next line without its line feed (and without a carriage return right
  // before the feed); false at the end of the file. The view lasts until the
  // next call.
  bool next(std::string_view& line);

  uint64_t bytesRead() const { return consumed_; }
  uint64_t fileSize() const { return size_; }

 private:
  bool refill();
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t consumed_ = 0;  // bytes of the file handed out as lines
  std::string buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  bool eof_ = false;
};
