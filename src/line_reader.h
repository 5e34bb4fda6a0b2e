// Reads a job as lines, from a file through one large buffer or from bytes in
// memory in place, without a copy or an allocation per line, by the same
// rules. A line longer than a limit is passed over without being held whole.
// A FIFO or a device is read as it delivers, and the reading can be stopped
// from another thread, also while it waits for input.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Longest line taken by default, in bytes before its line feed.
  static constexpr uint64_t kDefaultMaxLine = uint64_t{128} << 20;

  // Opens a regular file, a FIFO or a device (not a folder); false when it
  // cannot be read. Opening never waits for a FIFO's writer: the reading
  // does. Lines of more than maxLine bytes (0 for the default) are passed
  // over.
  bool open(const std::string& path, uint64_t maxLine = kDefaultMaxLine);

  // Reads the job from these bytes, which must outlive the reader; they are
  // read in place, as a regular file is read (line ends, the limit, the
  // counts), and read again in place by rewind().
  void openBytes(std::string_view bytes, uint64_t maxLine = kDefaultMaxLine);

  // Once *stop is true the reader ends as at the end of the file: before the
  // next line, or within a few milliseconds while it waits for a FIFO or a
  // device to deliver. Null (the default): never stopped, and a wait lasts
  // as long as the input takes.
  void watch(const std::atomic<bool>* stop) { stop_ = stop; }
  const std::atomic<bool>* watched() const { return stop_; }
  // Whether the reading ended because of the stop flag.
  bool stopped() const { return stopped_; }

  // The next line without its line feed (and without a carriage return right
  // before the feed); false at the end of the file. The view lasts until the
  // next call.
  bool next(std::string_view& line) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return stopNow();
    if (inMemory_) return nextInMemory(line);
    // The usual case, a whole line in the buffer, without a call.
    const void* hit = begin_ < end_ ? std::memchr(buf_.data() + begin_, '\n', end_ - begin_)
                                    : nullptr;
    if (hit) {
      take(line, static_cast<size_t>(static_cast<const char*>(hit) - buf_.data()));
      return true;
    }
    return nextAfterRefill(line);
  }

  // Whether the file can be read again from its start: a regular file. A
  // pipe, a FIFO or a terminal cannot.
  bool rereadable() const { return regular_ || inMemory_; }

  // Before the first line: every byte read is also written to a temporary
  // file of its own, already unlinked, so that rewind() can read the job
  // again from it.
  // False, with errno set, when no such file can be made; `folder` is where
  // it is made.
  bool keepCopy(const std::string& folder);

  // Back to the first line: the same file from its start, or the copy kept
  // of what was read. False, with errno set, when neither can be read again
  // (a copy that could not be written whole).
  bool rewind();

  // Up to n bytes of the file from offset, without moving the reading
  // position (safe from several threads); fewer only at the end of the file
  // or on a read error, which ends the file as in next().
  // Not while a copy is kept: those bytes would be missing from it.
  size_t readAt(uint64_t offset, char* to, size_t n) const;
  bool readableAt() const { return inMemory_ || (regular_ && copyFd_ < 0); }

  // Goes on reading lines from this byte of the file, as if the bytes before
  // it had been taken as lines.
  void skipTo(uint64_t offset);

  uint64_t bytesRead() const { return consumed_; }
  uint64_t fileSize() const { return size_; }

  // Lines passed over so far because memory could not hold them whole.
  uint64_t droppedLines() const { return dropped_; }

  // Lines passed over so far because they were longer than the limit.
  uint64_t longLines() const { return long_; }
  uint64_t maxLine() const { return maxLine_; }

 private:
  // Hands out buf_[begin_, lf) as the line, less a carriage return at its end.
  void take(std::string_view& line, size_t lf) {
    size_t len = lf - begin_;
    if (len > 0 && buf_[lf - 1] == '\r') --len;
    line = std::string_view(buf_.data() + begin_, len);
    consumed_ += lf + 1 - begin_;
    begin_ = lf + 1;
  }
  // next() on bytes in memory: the line is a view of them; one longer than
  // the limit (its carriage return counted, as in a file's buffer) is passed
  // over.
  bool nextInMemory(std::string_view& line) {
    while (pos_ < memSize_) {
      const char* start = mem_ + pos_;
      const size_t left = memSize_ - pos_;
      const void* hit = std::memchr(start, '\n', left);
      size_t len = hit ? static_cast<size_t>(static_cast<const char*>(hit) - start) : left;
      pos_ += hit ? len + 1 : len;
      consumed_ = pos_;
      if (len > maxLine_) {
        ++long_;
        continue;
      }
      if (hit && len > 0 && start[len - 1] == '\r') --len;
      line = std::string_view(start, len);
      return true;
    }
    return false;
  }
  bool nextAfterRefill(std::string_view& line);
  bool refill();
  // The room the line filling the buffer needs with its line feed, found by
  // reading the file ahead; 0 when the line runs past the limit.
  uint64_t roomForLine() const;
  // Restarts the line state on fd_ at its start.
  void restart();
  bool stopNow();
  // Waits until the input has bytes or has ended; false when stopped.
  bool waitForInput();
  int fd_ = -1;
  bool regular_ = false;
  int copyFd_ = -1;    // where the bytes read go as well, while keepCopy holds
  int copyErrno_ = 0;  // the first failed write to the copy, 0 while it is whole
  uint64_t size_ = 0;
  uint64_t consumed_ = 0;  // bytes of the file handed out as lines
  std::string buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  bool eof_ = false;
  bool dropping_ = false;  // passing over the rest of a line too long to hold
  uint64_t dropped_ = 0;
  uint64_t long_ = 0;
  uint64_t maxLine_ = kDefaultMaxLine;
  const std::atomic<bool>* stop_ = nullptr;
  bool stopped_ = false;
  bool pollFirst_ = false;  // a FIFO: every read waits for input first
  bool inMemory_ = false;   // the job is mem_[0, memSize_), read from pos_
  const char* mem_ = nullptr;
  size_t memSize_ = 0;
  size_t pos_ = 0;
};
