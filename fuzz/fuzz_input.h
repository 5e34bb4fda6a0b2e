// How a fuzz input is read. For the whole rendering its first four bytes
// choose option values and the rest is the job file; the other targets put
// a few bytes of their own after those four (see below). Shared by the fuzz
// targets and the regression test that replays the inputs in
// fuzz/regressions/.
//
//   byte 0  bits 0-3 density, bit 4 drawn and timed on a second thread
//   byte 1  bits 0-3 stroke width, bit 4 fast PNG, bits 5-7 all set: verbose
//   byte 2  bits 0-2 pixel rule, bit 3 no crop, bit 4 bounds only, bit 5 no
//           autoAbs, bit 6 material mode, bit 7 a caller-supplied header
//   byte 3  bits 0-3 sharp threshold, bits 4-7 clip margin
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "render_run.h"

namespace fuzz_input {

constexpr size_t kOptionBytes = 4;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ordinary values first, hostile ones after them.
constexpr double kDensities[16] = {10, 1,  0.5,  2,   5,    20,   0.1, 3.3,
                                   0,  -1, kNaN, 1e9, kInf, 1e-9, 40,  7};
constexpr double kStrokes[16] = {0.01, 0.1, 0.5, 1,    0,      -1, kNaN, 1e6,
                                 0.05, 2,   0.3, kInf, 1e-300, 5,  0.02, 0.2};
constexpr int32_t kPointModes[8] = {2, 0, 1, 100, -1, 7, 2, 0};
constexpr double kThresholds[16] = {0.1, 0,   0.5, 1,    kNaN,  -1, 1e308, 0.3,
                                    0.1, 0.2, 0.9, kInf, -kInf, 2,  0.05,  0.45};
constexpr double kMargins[16] = {0, 1, 10, kNaN, 1e12,  -5,  100, 3.5,
                                 0, 0, 2,  kInf, -kInf, 0.5, 7,   1e300};

constexpr const char* kHeader = R"({"renderSize":{"x":0,"y":0,"w":30,"h":20},"powerFactor":1})";

// Fills the options from the input's first bytes and points job at the rest;
// false for an input too short to choose them.
inline bool decode(const uint8_t* data, size_t size, RenderOptions& o, std::string_view& job) {
  if (size < kOptionBytes) return false;
  o.density = kDensities[data[0] & 15];
  o.secondThreadFrom = (data[0] & 16) ? 0 : UINT64_MAX;
  o.strokeWidth = kStrokes[data[1] & 15];
  o.fastPng = (data[1] & 16) != 0;
  o.verbose = (data[1] & 0xe0) == 0xe0;
  o.drawPointMode = kPointModes[data[2] & 7];
  o.clipImage = (data[2] & 8) == 0;
  o.fastDetectBounds = (data[2] & 16) != 0;
  o.autoAbs = (data[2] & 32) == 0;
  o.isMaterialMode = (data[2] & 64) != 0;
  if (data[2] & 128) o.header = kHeader;
  o.sharpThreshold = kThresholds[data[3] & 15];
  o.clipMargin = kMargins[data[3] >> 4];
  job = std::string_view(reinterpret_cast<const char*>(data) + kOptionBytes, size - kOptionBytes);
  return true;
}

// The standard reading and its options, after the four bytes above:
//
//   byte 4  bits 0-1 flipY (unset, off, on, unset), bit 2 fit, bit 3 firmware
//           timing, bits 4-7 maxSize
//   byte 5  bits 0-3 maxPower, bits 4-6 rapidFeed, bit 7 the job's first line
//           is the machine text (and not a line of the job)
//   byte 6  bit 0 the native reading (fit and maxSize without the standard
//           reading's words), other bits unused
constexpr size_t kStandardBytes = kOptionBytes + 3;

constexpr double kMaxSizes[16] = {0,  64,   1, 2,    3,  16,  100, 2048,
                                  -5, kNaN, 7, kInf, 33, 500, 10,  1e9};
constexpr double kMaxPowers[16] = {0,  1000, 255,  1,   100, 1e9, -1,   kNaN,
                                   12, 500,  1e-9, 0.5, 800, 60,  kInf, 10000};
constexpr double kRapidFeeds[8] = {10000, 3000, 1, 0, -1, kNaN, 1e9, 500};

inline bool decodeStandard(const uint8_t* data, size_t size, RenderOptions& o,
                           std::string_view& job) {
  if (size < kStandardBytes || !decode(data, size, o, job)) return false;
  const uint8_t b4 = data[4], b5 = data[5], b6 = data[6];
  if ((b4 & 3) == 1 || (b4 & 3) == 2) o.flipY = (b4 & 3) == 2;
  o.fit = (b4 & 4) != 0;
  o.timing = (b4 & 8) ? TimingChoice::Firmware : TimingChoice::Estimate;
  o.maxSize = kMaxSizes[b4 >> 4];
  o.maxPower = kMaxPowers[b5 & 15];
  o.rapidFeed = kRapidFeeds[(b5 >> 4) & 7];
  o.dialect = (b6 & 1) ? "native" : "grbl";
  job =
      std::string_view(reinterpret_cast<const char*>(data) + kStandardBytes, size - kStandardBytes);
  if (b5 & 128) {
    const size_t end = job.find('\n');
    o.machine = std::string(job.substr(0, end));
    job = end == std::string_view::npos ? std::string_view() : job.substr(end + 1);
  }
  return true;
}

// The line reader on several threads, after the four bytes above: the job is
// laid into a file of several of the reader's blocks, so that its lines meet
// the blocks' ends at the chosen places.
//
//   byte 4  bits 0-2 cutting threads less one, bits 3-4 filler (line feeds,
//           rapid moves, comment header lines, long blank lines), bit 5 a second copy of
//           the job, bit 6 unused, bit 7 a line limit from byte 7
//   bytes 5-6  where a block's end falls in the job, in bytes from its start
//           (little-endian, modulo the job's size plus one)
//   byte 7  the line limit, in bytes, when bit 7 of byte 4 is set
constexpr size_t kParallelBytes = kOptionBytes + 4;
// Bytes the reader takes into one block.
constexpr size_t kReaderBlock = size_t{256} << 10;
// Bytes of filler before each copy of the job; line feeds before that.
constexpr size_t kFillerBytes = size_t{8} << 10;

struct ParallelLayout {
  uint32_t threads = 1;
  int filler = 0;
  int copies = 1;
  size_t cut = 0;  // bytes of the job before a block's end
};

// The job file the layout makes: line feeds, then filler up to cut bytes
// before each block's end, then a copy of the job; a last line that burns.
inline std::string layParallelJob(std::string_view job, const ParallelLayout& l) {
  static constexpr const char* kFillers[4] = {"\n", "G0 X3 Y2\n", "# c\n", nullptr};
  std::string file;
  file.reserve(kReaderBlock * size_t(l.copies + 1) + job.size() * size_t(l.copies));
  const size_t cut = l.cut % (job.size() + 1);
  for (int k = 1; k <= l.copies; ++k) {
    const size_t until = kReaderBlock * size_t(k) - cut;
    // Line feeds cost the reading least; the chosen filler leads up to the job.
    if (file.size() + kFillerBytes < until) file.append(until - kFillerBytes - file.size(), '\n');
    while (file.size() < until) {
      if (kFillers[l.filler]) {
        file += kFillers[l.filler];
      } else {
        file.append(std::min<size_t>(999, until - file.size()), ' ');
        file += '\n';
      }
    }
    file.append(job.data(), job.size());
    file += '\n';
  }
  file += "G1 X1 Y1 S1000\n";
  return file;
}

inline bool decodeParallel(const uint8_t* data, size_t size, RenderOptions& o,
                           ParallelLayout& layout, std::string_view& job) {
  if (size < kParallelBytes || !decode(data, size, o, job)) return false;
  const uint8_t b4 = data[4];
  layout.threads = (b4 & 7) + 1u;
  layout.filler = (b4 >> 3) & 3;
  layout.copies = ((b4 >> 5) & 1) + 1;
  layout.cut = size_t{data[5]} | size_t{data[6]} << 8;
  if (b4 & 128) o.maxLineBytes = uint64_t{data[7]} + 1;
  job =
      std::string_view(reinterpret_cast<const char*>(data) + kParallelBytes, size - kParallelBytes);
  return true;
}

// The planner's input is read a byte at a time; past the end every byte is 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int16_t int16() {
    const uint16_t low = byte();
    return static_cast<int16_t>(low | uint16_t(byte() << 8));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz_input
