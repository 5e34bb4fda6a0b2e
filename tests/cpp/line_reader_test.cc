// The line reader against a plain split of the whole file: lines across the
// edges of its buffer, lines longer than the buffer, CRLF pairs cut by a
// refill, a last line without a line feed, and the byte count it reports;
// the same job given as bytes in memory is read by the very same rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "line_reader.h"
#include "test_support.h"

namespace {

// Lines as the reader must give them: split at every line feed, a carriage
// return right before the feed removed, and a last piece without a feed kept
// when it is not empty.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    size_t end = i;
    if (end > begin && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(begin, end - begin));
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// The job as a file or as bytes in memory.
enum class Source { File, Memory };

void expectSameLines(const std::string& name, const std::string& text, Source source) {
  SCOPED_TRACE(name + (source == Source::File ? " (file)" : " (memory)"));
  test_support::ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  test_support::writeFile(path, text);
  LineReader reader;
  if (source == Source::File) {
    ASSERT_TRUE(reader.open(path));
  } else {
    reader.openBytes(text);
  }
  EXPECT_EQ(reader.fileSize(), text.size());
  const std::vector<std::string> want = splitLines(text);
  std::string_view line;
  size_t n = 0;
  while (reader.next(line)) {
    ASSERT_LT(n, want.size());
    ASSERT_EQ(line, want[n]) << "line " << n;
    ++n;
  }
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(reader.bytesRead(), text.size());
  EXPECT_FALSE(reader.next(line));  // and stays at the end
}

constexpr size_t kMiB = size_t{1} << 20;

TEST(LineReader, GivesTheLinesOfAPlainSplit) {
  std::string numbered;
  for (int i = 0; numbered.size() < 3 * kMiB; ++i) {
    numbered += "G1 X" + std::to_string(i) + " S" + std::to_string(i % 1000) + "\n";
  }
  std::string crlf;
  for (int i = 0; crlf.size() < 2 * kMiB + 100; ++i) crlf += "G0 X" + std::to_string(i) + "\r\n";

  // A CRLF pair whose CR is the last byte of the first buffer load.
  std::string cutPair(kMiB - 1, 'x');
  cutPair += "\r\nG1 X1\r\n";

  // A line feed exactly at the end of the first load, and one just after it.
  std::string feedAtEdge(kMiB - 1, 'a');
  feedAtEdge += "\nnext\n";
  std::string feedAfterEdge(kMiB, 'b');
  feedAfterEdge += "\nnext";

  const std::string longLine(5 * kMiB + 3, 'y');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"one line without a feed", "G1 X1"},
      {"only feeds", "\n\n\n"},
      {"empty lines between", "a\n\nb\r\n\r\nc"},
      {"lone carriage returns stay", "a\rb\n\r\r\n\r"},
      {"numbered lines over three buffer loads", numbered},
      {"CRLF lines", crlf},
      {"CRLF pair cut by a refill", cutPair},
      {"feed at the edge of the buffer", feedAtEdge},
      {"feed just after the edge", feedAfterEdge},
      {"a line five times the buffer", "G1\n" + longLine + "\nG0 X1\n" + longLine},
      {"NUL bytes inside lines", std::string("G1\0X1\nG0", 8)},
  };
  for (const auto& [name, text] : cases) {
    expectSameLines(name, text, Source::File);
    expectSameLines(name, text, Source::Memory);
  }
}

// The lines a reader with the given limit gives, and how many it passed over.
std::pair<std::vector<std::string>, uint64_t> readWithLimit(const std::string& text, uint64_t limit,
                                                            Source source) {
  test_support::ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  test_support::writeFile(path, text);
  LineReader reader;
  std::vector<std::string> lines;
  if (source == Source::Memory) {
    reader.openBytes(text, limit);
  } else if (!reader.open(path, limit)) {
    return {lines, 0};
  }
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  EXPECT_EQ(reader.bytesRead(), text.size());
  EXPECT_EQ(reader.droppedLines(), 0u);
  return {lines, reader.longLines()};
}

// A text, the lines a reader with a limit takes from it and how many it
// passes over.
struct LimitCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
  uint64_t passed;
};

void expectLimitCase(const LimitCase& c, uint64_t limit) {
  for (const Source source : {Source::File, Source::Memory}) {
    SCOPED_TRACE(std::string(c.name) + (source == Source::File ? " (file)" : " (memory)"));
    auto [lines, passed] = readWithLimit(c.text, limit, source);
    EXPECT_TRUE(lines == c.want) << lines.size() << " lines";
    EXPECT_EQ(passed, c.passed);
  }
}

TEST(LineReader, LinesLongerThanTheLimitArePassedOver) {
  const std::string at(8, 'a'), past(9, 'b'), far(5000, 'c');
  const LimitCase cases[] = {
      {"a line of the limit is taken", "G1\n" + at + "\nG0\n", {"G1", at, "G0"}, 0},
      {"one byte more is passed over", "G1\n" + past + "\nG0\n", {"G1", "G0"}, 1},
      {"a carriage return counts", "G1\n" + at + "\r\nG0\n", {"G1", "G0"}, 1},
      {"within the limit with its carriage return",
       "G1\n1234567\r\nG0",
       {"G1", "1234567", "G0"},
       0},
      {"a long last line without a feed", "G1\n" + far, {"G1"}, 1},
      {"a last line of one byte more", "G1\n" + past, {"G1"}, 1},
      {"long lines in a row", far + "\n" + far + "\n" + past + "\nG0\n", {"G0"}, 3},
      {"long lines between short ones", "a\n" + far + "\nb\n" + far + "\nc", {"a", "b", "c"}, 2},
  };
  for (const LimitCase& c : cases) expectLimitCase(c, 8);
}

// Lines longer than the first buffer (1 MiB) in a file read in place: the
// file is read ahead for each line's end, and the limit is kept to the byte.
TEST(LineReader, LinesPastTheFirstBufferAreMeasuredBeforeTheyAreHeld) {
  const size_t limit = 3 << 20;
  const std::string within(1536 << 10, 'w'), at(limit, 'a'), past(limit + 1, 'p');
  const std::string atCr = std::string(limit - 1, 'r') + "\r";
  const LimitCase cases[] = {
      {"within the limit", "G1\n" + within + "\nG0\n", {"G1", within, "G0"}, 0},
      {"at the limit", "G1\n" + at + "\nG0\n", {"G1", at, "G0"}, 0},
      {"one byte past it", "G1\n" + past + "\nG0\n", {"G1", "G0"}, 1},
      {"at it with a carriage return",
       "G1\n" + atCr + "\nG0\n",
       {"G1", atCr.substr(0, limit - 1), "G0"},
       0},
      {"a last line within it, no feed", "G1\n" + within, {"G1", within}, 0},
      {"a last line at it, no feed", "G1\n" + at, {"G1", at}, 0},
      {"a last line past it, no feed", "G1\n" + past, {"G1"}, 1},
      {"long and short in turn", within + "\n" + past + "\nb\n" + at + "\n", {within, "b", at}, 1},
  };
  for (const LimitCase& c : cases) expectLimitCase(c, limit);
}

TEST(LineReader, TheDefaultLimitPassesOverAHugeLine) {
  // 300 MiB of NUL bytes in one line (a sparse file: nothing on the disk),
  // then a short line: the long one is passed over, the short one read.
  test_support::ScratchDir dir;
  const std::string path = dir.file("zeros");
  const off_t size = off_t{300} << 20;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "\nG1 X1\n", 7, size), 7);
    close(fd);
  }
  LineReader reader;
  ASSERT_TRUE(reader.open(path));
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"G1 X1"});
  EXPECT_EQ(reader.longLines(), 1u);
  EXPECT_EQ(reader.droppedLines(), 0u);
  EXPECT_EQ(reader.bytesRead(), uint64_t(size) + 7);
}

// Bytes in memory: read again in place from the start, from a byte on, in
// pieces at an offset, and stopped by the flag before the next line.
TEST(LineReader, BytesInMemoryAreReadAgainInPlaceAndStopped) {
  const std::string text = "G90\r\nG1 X1 S500\n" + std::string(20, 'L') + "\nG0 X2";
  const std::vector<std::string> want = {"G90", "G1 X1 S500", "G0 X2"};
  LineReader reader;
  reader.openBytes(text, 16);
  EXPECT_TRUE(reader.rereadable());
  EXPECT_TRUE(reader.readableAt());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first reading" : "after rewind");
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) {
      // In place: every line is a view of the caller's bytes.
      EXPECT_TRUE(line.empty() || (line.data() >= text.data() &&
                                   line.data() + line.size() <= text.data() + text.size()));
      lines.emplace_back(line);
    }
    EXPECT_EQ(lines, want);
    EXPECT_EQ(reader.longLines(), 1u);
    EXPECT_EQ(reader.bytesRead(), text.size());
    ASSERT_TRUE(reader.rewind());
  }

  char piece[8] = {};
  EXPECT_EQ(reader.readAt(5, piece, sizeof piece), sizeof piece);
  EXPECT_EQ(std::string(piece, sizeof piece), text.substr(5, sizeof piece));
  EXPECT_EQ(reader.readAt(text.size() - 2, piece, sizeof piece), 2u);
  EXPECT_EQ(reader.readAt(text.size() + 9, piece, sizeof piece), 0u);

  std::string_view line;
  reader.skipTo(5);
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "G1 X1 S500");
  EXPECT_EQ(reader.bytesRead(), 16u);

  std::atomic<bool> stop{false};
  reader.watch(&stop);
  stop = true;
  EXPECT_FALSE(reader.next(line));
  EXPECT_TRUE(reader.stopped());
  EXPECT_FALSE(reader.next(line));
}

TEST(LineReader, RefusesFoldersAndMissingFiles) {
  test_support::ScratchDir dir;
  // A path with a NUL in it names another file than the caller meant.
  test_support::writeFile(dir.file("job"), "G1 X1\n");
  LineReader a, b, c;
  EXPECT_FALSE(a.open(dir.path()));
  EXPECT_FALSE(b.open(dir.file("missing.gcode")));
  EXPECT_FALSE(c.open(dir.file("job") + std::string(1, '\0') + "x"));
}

}  // namespace
