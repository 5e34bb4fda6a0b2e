// The line reader against a plain split of the whole file: lines across the
// edges of its buffer, lines longer than the buffer, CRLF pairs cut by a
// refill, a last line without a line feed, and the byte count it reports.
#include <gtest/gtest.h>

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

void expectSameLines(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  test_support::ScratchDir dir;
  const std::string path = dir.file("job.gcode");
  test_support::writeFile(path, text);
  LineReader reader;
  ASSERT_TRUE(reader.open(path));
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
  for (const auto& [name, text] : cases) expectSameLines(name, text);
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
