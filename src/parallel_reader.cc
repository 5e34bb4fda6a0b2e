#include "parallel_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "gcode_tokenizer.h"
#include "line_intake.h"
#include "thread_crew.h"

namespace {

constexpr size_t kBlock = size_t{256} << 10;  // bytes of the file read at once
// Room for the cut form of a block; a block of unusually short lines or many
// words fills it before its end, and the rest of that block is cut on the
// interpreting thread.
constexpr size_t kMostLines = kBlock / 4;
constexpr size_t kMostNumbers = kBlock / 4;
// Cutting threads a call takes at most when left to choose.
constexpr unsigned kMostCutters = 6;

// A cut line, in 32 bits: what kind of line it is and, for a motion line, the
// letters present and the command numbers of its G and M words (its other
// numbers follow those of the line before in the block's number array), for
// a header line where it starts in the block.
enum LineKind : uint32_t { kMotion = 0, kHeader = 1, kTooLong = 2 };
constexpr uint32_t kLetterBits = (1u << LineWords::kLetters) - 1;

uint32_t packLine(LineKind kind, uint32_t present, int8_t g, int8_t m) {
  return present | (kind << 11) | (uint32_t(uint8_t(g)) << 13) | (uint32_t(uint8_t(m)) << 21);
}
uint32_t packHeader(size_t start) { return (kHeader << 11) | (uint32_t(start) << 13); }
LineKind kindOf(uint32_t line) { return static_cast<LineKind>((line >> 11) & 3); }
static_assert(kBlock <= (size_t{1} << 19), "a header line's start fits its 19 bits");

// One block of the file and its cut form. Its lines are text[0, linesEnd),
// each ended by a line feed, except a last line at the end of the file.
struct Block {
  std::unique_ptr<char[]> text;
  std::unique_ptr<uint32_t[]> lines;
  std::unique_ptr<double[]> numbers;
  uint64_t offset = 0;  // of text[0] in the file
  size_t size = 0, linesEnd = 0;
  size_t cutEnd = 0;  // the lines from here on are left to the interpreting thread
  uint32_t lineCount = 0;
  int32_t rawLines = 0;       // lines cut, empty ones included
  uint64_t seq = UINT64_MAX;  // which block of the file it holds, once cut
};

// Calls take(line, rawLength) for each line of the block from byte pos on,
// until take returns false; returns where it stopped. rawLength counts a
// carriage return before the line feed, which the line itself leaves out,
// as the line reader does; a last line without a line feed keeps all of its
// bytes.
template <class Take>
size_t eachLine(const Block& b, size_t pos, Take&& take) {
  const char* t = b.text.get();
  while (pos < b.linesEnd) {
    const void* hit = std::memchr(t + pos, '\n', b.linesEnd - pos);
    const size_t lf = hit ? size_t(static_cast<const char*>(hit) - t) : b.linesEnd;
    size_t len = lf - pos;
    const size_t raw = len;
    if (hit && len > 0 && t[lf - 1] == '\r') --len;
    if (!take(std::string_view(t + pos, len), raw, pos)) return pos;
    pos = hit ? lf + 1 : lf;
  }
  return pos;
}

// Cuts the block's lines into its arrays until they are full.
void cutBlock(Block& b, LineWords& scratch, uint64_t maxLine) {
  uint32_t count = 0;
  size_t numbers = 0;
  int32_t raw = 0;
  b.cutEnd = eachLine(b, 0, [&](std::string_view line, size_t rawLength, size_t at) {
    if (count == kMostLines || numbers + LineWords::kLetters > kMostNumbers) return false;
    if (rawLength > maxLine) {
      b.lines[count++] = packLine(kTooLong, 0, 0, 0);
    } else if (line.empty()) {
      // not counted, nothing to do
    } else if (line[0] == '#') {
      b.lines[count++] = packHeader(at);
    } else {
      ReadWords words;
      int read = readUsualLine(line, words, &b.numbers[numbers]);
      if (read < 0) {
        try {
          tokenizeLine(line, scratch);
          read = readWords(scratch, words, &b.numbers[numbers]);
        } catch (const std::exception&) {
          return false;  // the interpreting thread reads this line as it would on its own
        }
      }
      numbers += static_cast<size_t>(read);
      b.lines[count++] = packLine(kMotion, words.present, words.g, words.m);
    }
    ++raw;
    return true;
  });
  b.lineCount = count;
  b.rawLines = raw;
}

// The threads and blocks of one reading. Block seq lives in blocks[seq % n];
// blocks next_ - taken_ are being read, cut or waiting for the interpreting
// thread, which takes them in order.
class Crew {
 public:
  Crew(LineReader& reader, size_t blocks)
      : reader_(reader), blocks_(blocks), crew_(reader.watched()) {
    for (Block& b : blocks_) {
      b.text.reset(new char[kBlock]);
      b.lines.reset(new uint32_t[kMostLines]);
      b.numbers.reset(new double[kMostNumbers]);
    }
  }
  // Stops and joins every thread, on every way out of the reading.
  ~Crew() {
    crew_.stop([this] {
      { std::lock_guard<std::mutex> lock(mutex_); }
      room_.notify_all();
    });
  }

  // The cutting threads' word rooms are made here, on the calling thread,
  // so that the threads allocate nothing: a thread that allocates gets a
  // heap arena of its own, tens of megabytes of address space each, which a
  // process under an address-space limit may not have.
  unsigned startCutters(unsigned threads) {
    try {
      scratches_.resize(threads);
      // Room for any line of a block.
      for (LineWords& scratch : scratches_) tokenizeLine(std::string(kBlock, ' '), scratch);
    } catch (const std::exception&) {
      return 0;
    }
    return crew_.start(threads, [this](unsigned i) { cut(scratches_[i]); });
  }

  // The next block in file order once it is cut; nullptr when there is none.
  Block* nextBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    Block& b = blocks_[taken_ % blocks_.size()];
    cutDone_.wait(lock, [&] { return b.seq == taken_ || (ended_ && taken_ >= next_); });
    return b.seq == taken_ ? &b : nullptr;
  }
  // The interpreting thread is done with the block nextBlock() gave.
  void releaseBlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++taken_;
    }
    room_.notify_one();
  }
  // Where the reading on one thread goes on, once nextBlock() gave nullptr.
  uint64_t resumeAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumeAt_;
  }

 private:
  // A cutting thread: reads the next block under the lock (it starts with
  // the previous block's unfinished last line), then cuts it unlocked.
  void cut(LineWords& scratch) {
    const uint64_t maxLine = reader_.maxLine();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      room_.wait(lock,
                 [&] { return crew_.stopAsked() || ended_ || next_ - taken_ < blocks_.size(); });
      if (crew_.stopAsked() || ended_) return;
      const uint64_t seq = next_;
      Block& b = blocks_[seq % blocks_.size()];
      b.seq = UINT64_MAX;
      if (carry_ > 0) {
        const Block& before = blocks_[(seq - 1) % blocks_.size()];
        std::memcpy(b.text.get(), before.text.get() + before.linesEnd, carry_);
      }
      const size_t got = reader_.readAt(offset_, b.text.get() + carry_, kBlock - carry_);
      b.offset = offset_ - carry_;
      b.size = carry_ + got;
      offset_ += got;
      const bool last = got < kBlock - carry_;
      if (last) {
        b.linesEnd = b.size;
        carry_ = 0;
        resumeAt_ = offset_;
        ended_ = true;
        if (b.size == 0) break;
      } else {
        const void* lf = memrchr(b.text.get(), '\n', b.size);
        if (!lf) {
          // A line longer than a block: the reading goes on from its start
          // on one thread, with the reader's own rules for such lines.
          resumeAt_ = b.offset;
          ended_ = true;
          break;
        }
        b.linesEnd = size_t(static_cast<const char*>(lf) - b.text.get()) + 1;
        carry_ = b.size - b.linesEnd;
      }
      ++next_;
      lock.unlock();
      cutBlock(b, scratch, maxLine);
      lock.lock();
      b.seq = seq;
      cutDone_.notify_one();
    }
    // The end of the reading: the interpreting thread and the other cutting
    // threads learn of it.
    cutDone_.notify_one();
    room_.notify_all();
  }

  LineReader& reader_;
  std::vector<Block> blocks_;
  std::vector<LineWords> scratches_;  // one per cutting thread, made before it starts
  std::mutex mutex_;
  std::condition_variable cutDone_, room_;
  uint64_t next_ = 0, taken_ = 0;
  uint64_t offset_ = 0;  // next byte of the file to read
  size_t carry_ = 0;     // bytes of block next_ - 1 after its last line feed
  uint64_t resumeAt_ = 0;
  bool ended_ = false;
  // Last, so that its threads are joined before what they use goes.
  ThreadCrew crew_;
};

// Takes the block's cut lines into the intake, then the lines the cutting
// left; returns how many lines those were, empty ones included.
int32_t takeBlock(LineIntake& intake, const Block& b, uint64_t maxLine) {
  const double* numbers = b.numbers.get();
  const PreviewRenderer& r = intake.renderer();
  for (uint32_t i = 0; i < b.lineCount; ++i) {
    const uint32_t line = b.lines[i];
    const LineKind kind = kindOf(line);
    try {
      if (kind == kMotion) {
        ReadWords w;
        w.present = line & kLetterBits;
        w.g = static_cast<int8_t>(line >> 13);
        w.m = static_cast<int8_t>(line >> 21);
        w.numbers = numbers;
        numbers += w.numberCount();
        intake.takeCut(w);
      } else if (kind == kHeader) {
        eachLine(b, line >> 13, [&](std::string_view text, size_t, size_t) {
          intake.takeHeader(text);
          return false;
        });
      } else {
        intake.reportTooLong(maxLine);
      }
    } catch (const std::bad_alloc&) {
      intake.reportOutOfMemory(r.totalLines);
    }
  }
  intake.passEmptyLines(b.rawLines - static_cast<int32_t>(b.lineCount));
  int32_t left = 0;
  if (b.cutEnd == b.linesEnd) return left;
  eachLine(b, b.cutEnd, [&](std::string_view line, size_t rawLength, size_t) {
    ++left;
    if (rawLength > maxLine) {
      intake.reportTooLong(maxLine);
      return true;
    }
    try {
      intake.takeLine(line);
    } catch (const std::bad_alloc&) {
      intake.reportOutOfMemory(r.totalLines);
    }
    return true;
  });
  return left;
}

}  // namespace

unsigned cuttingThreadsFor(uint64_t fileSize, uint64_t parallelFrom, unsigned wanted,
                           unsigned free) {
  if (parallelFrom == UINT64_MAX || fileSize == 0 || fileSize < parallelFrom) return 0;
  if (wanted != 0) return wanted;
  return std::min(free, kMostCutters);
}

bool takeLinesInParallel(LineIntake& intake, LineReader& reader, unsigned threads,
                         const BlockTakenFn& blockTaken) {
  std::unique_ptr<Crew> crew;
  try {
    crew.reset(new Crew(reader, threads + 2));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (crew->startCutters(threads) == 0) return false;
  const uint64_t maxLine = reader.maxLine();
  // One block at a time, in file order. A stop ends the reading between
  // blocks: the reader, left where the blocks taken end, then stops as it
  // does on its own.
  const std::atomic<bool>* stop = reader.watched();
  uint64_t taken = 0;
  bool stopped = false;
  while (const Block* b = crew->nextBlock()) {
    const int32_t left = takeBlock(intake, *b, maxLine);
    taken = b->offset + b->linesEnd;
    const int32_t lines = b->rawLines + left;
    crew->releaseBlock();
    if (blockTaken) blockTaken(taken, lines);
    if (stop && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      break;
    }
  }
  reader.skipTo(stopped ? taken : crew->resumeAt());
  return true;
}
