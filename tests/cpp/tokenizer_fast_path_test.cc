// The tokenizer and the number reading against plain models of what they
// must give, on many generated texts: the word walk against a byte-by-byte
// reference, the number reading against strtod bit for bit. The fast paths
// (texts as pieces of the line, short decimals without from_chars) must not
// differ from them anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gcode_tokenizer.h"
#include "test_support.h"

namespace {

using test_support::Lcg;

const char kLetters[] = "fgmrstuvxyz";

// The words as the job language defines them, byte by byte: a word letter
// (either case) starts a word, blanks and line feeds are dropped, every other
// byte after the first letter is text, upper-case ones folded to lower case.
std::map<char, std::string> referenceWords(const std::string& line) {
  std::map<char, std::string> words;
  char current = 0;
  for (unsigned char b : line) {
    const char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a')
                                              : static_cast<char>(b);
    if (std::strchr(kLetters, lower) != nullptr && lower != 0) {
      current = lower;
      words[current].clear();
    } else if (b == ' ' || b == '\n') {
      continue;
    } else if (current != 0) {
      words[current] += lower;
    }
  }
  return words;
}

TEST(TokenizerModel, GeneratedLinesGiveTheReferenceWords) {
  // Word letters of both cases, other letters, digits and number bytes,
  // dropped bytes and other white space, and bytes above 127.
  const std::string alphabet =
      "GgXxYySsFfMmZzUuVvTtRrEeIiJjKkAaWw0123456789.-+    \t\r\n;()%\xC3\x98\xD8";
  Lcg rnd(2024);
  LineWords words;  // one object for all lines, as the line intake uses it
  for (int n = 0; n < 200000; ++n) {
    std::string line;
    const size_t length = rnd.below(n % 50 == 0 ? 200 : 24);
    for (size_t i = 0; i < length; ++i) line += rnd.pick(alphabet);
    tokenizeLine(line, words);
    const std::map<char, std::string> want = referenceWords(line);
    for (const char* p = kLetters; *p; ++p) {
      auto it = want.find(*p);
      ASSERT_EQ(words.has(*p), it != want.end()) << "line [" << line << "] letter " << *p;
      if (it != want.end()) {
        ASSERT_EQ(std::string(words.text(*p)), it->second) << "line [" << line << "] letter " << *p;
      }
    }
    ASSERT_EQ(words.empty(), want.empty()) << "line [" << line << "]";
  }
}

TEST(TokenizerModel, LettersThatAreNoWordLettersAreNeverPresent) {
  LineWords words;
  tokenizeLine("G1 X1 Y2 S3 F4 M5 Z6 U7 V8 T9 R0", words);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool wordLetter = c != 0 && std::strchr(kLetters, c) != nullptr;
    EXPECT_EQ(words.has(c), wordLetter) << "byte " << b;
    if (!wordLetter) {
      EXPECT_TRUE(words.text(c).empty()) << "byte " << b;
    }
  }
}

// The inline reading of one- and two-digit command numbers against the full
// one, on every text of up to three bytes from digits, signs, blanks, points
// and letters.
TEST(CommandNumberModel, ShortTextsReadAsTheFullReadingDoes) {
  const std::string alphabet = "0123456789+- .\txa";
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      if (t.size() + 1 != size_t(length)) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& t : texts) {
    ASSERT_EQ(readCommandNumber(t), readAnyCommandNumber(t)) << "text [" << t << "]";
  }
}

void expectSameAsStrtod(const std::string& t) {
  const double expected = std::strtod(t.c_str(), nullptr);
  const double got = readNumber(t);
  ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
      << "text [" << t << "] strtod " << expected << " got " << got;
}

TEST(NumberModel, GeneratedDecimalTextsReadAsStrtodReadsThem) {
  Lcg rnd(99);
  const std::string digits = "0123456789";
  for (int n = 0; n < 300000; ++n) {
    std::string t;
    if (rnd.below(8) == 0) t += rnd.pick(" \t\n\v\f\r");
    if (rnd.below(3) == 0) t += rnd.pick("+-");
    // Whole part and fraction lengths around the edges of the exact range:
    // 15 to 20 significant digits, fractions of 20 to 24 digits.
    const size_t whole = rnd.below(4) == 0 ? rnd.below(21) : rnd.below(5);
    for (size_t i = 0; i < whole; ++i) t += rnd.pick(digits);
    if (rnd.below(4) != 0) {
      t += '.';
      const size_t fraction = rnd.below(4) == 0 ? rnd.below(25) : rnd.below(6);
      for (size_t i = 0; i < fraction; ++i) t += rnd.pick(digits);
    }
    if (rnd.below(10) == 0) {
      t += rnd.pick("eE");
      if (rnd.below(2) == 0) t += rnd.pick("+-");
      const size_t e = rnd.below(4);
      for (size_t i = 0; i < e; ++i) t += rnd.pick(digits);
    }
    if (rnd.below(5) == 0) t += rnd.pick(".-+e;x 5");
    expectSameAsStrtod(t);
  }
}

TEST(NumberModel, EdgesOfTheExactRange) {
  // clang-format off
  const char* texts[] = {
      "9007199254740992",     // 2^53
      "9007199254740993",     // 2^53 + 1: not exact, must round as strtod does
      "9007199254740991.5",   // more digits than 2^53 holds once the point goes
      "900719925474099.25",
      "1234567890123456789",  // 19 digits
      "12345678901234567890", // 20 digits
      "0.1234567890123456789",
      "0.0000000000000000000001",  // 10^-22
      "0.00000000000000000000001", // 10^-23
      "1.0000000000000000000001",
      "0000000000000000000000001.5",
      "5.", ".5", "-.5", "-0.", "0.000", "-0.000",
      "18446744073709551615", "18446744073709551616", "99999999999999999999",
  };
  // clang-format on
  for (const char* t : texts) expectSameAsStrtod(t);
}

}  // namespace

namespace {

// A line of words in and near the usual form: each word a letter of either
// case, blanks, then digits with signs, points and exponents, long digit runs,
// tabs, other letters and NUL bytes now and then, so that both the lines the
// one-walk reading takes and those it leaves to the full cut come up.
std::string nearlyUsualLine(Lcg& rnd) {
  static const std::string letters = "GgXxYySsFfMmZzUuVvTtRrNnEe;";
  static const std::string noise = "0123456789.-+ eE\tA;(\r";
  std::string line;
  if (rnd.below(8) == 0) line += rnd.below(2) ? "N10 " : " ";
  const size_t words = 1 + rnd.below(5);
  for (size_t w = 0; w < words; ++w) {
    line += rnd.pick(letters);
    if (rnd.below(6) == 0) line += ' ';
    if (rnd.below(5) == 0) line += rnd.below(2) ? '-' : '+';
    const size_t digits = rnd.below(10) == 0 ? 15 + rnd.below(10) : rnd.below(5);
    for (size_t i = 0; i < digits; ++i) line += char('0' + rnd.below(10));
    if (rnd.below(2) == 0) {
      line += '.';
      const size_t fraction = rnd.below(12) == 0 ? 20 + rnd.below(6) : rnd.below(5);
      for (size_t i = 0; i < fraction; ++i) line += char('0' + rnd.below(10));
    }
    if (rnd.below(10) == 0) line += rnd.pick(noise);
    if (rnd.below(20) == 0) line += '\0';
    if (rnd.below(3) != 0) line += std::string(1 + rnd.below(2), ' ');
  }
  return line;
}

}  // namespace

// The one-walk reading of the cutting threads against the cut and the
// reading after it, bit for bit, and on the lines it takes at all; the
// table holds the edges of what it takes.
TEST(UsualLineReading, GivesTheWordsOfTheFullCut) {
  const char* const table[] = {"G1 X2.1 S145",
                               "g1x2y3",
                               "G0 X0 Y0.05",
                               "G01 X-0 Y+7.",
                               "X5 S0",
                               "M3 S1000 F6000",
                               "G1 X9007199254740992",
                               "G1 X9007199254740993",
                               "G1 X1234567890123456789",
                               "G1 X12345678901234567890",
                               "G1 X0.0000000000000000000001",
                               "G1 X0.00000000000000000000001",
                               "G1 X1 X2",
                               "G1 G0 X1",
                               "G123 X1",
                               "G1.5",
                               "G1 X",
                               "G",
                               "G1 X1e5",
                               "G1 X1E5",
                               "G1\tX1",
                               "G1 X-.5",
                               "G1 X 1 2",
                               "G1 X1 ;c",
                               "N5 G1 X1",
                               "G1 X1  ",
                               "  G1",
                               "G1 X1\r"};
  std::vector<std::string> lines(std::begin(table), std::end(table));
  Lcg rnd(77);
  for (int n = 0; n < 200000; ++n) lines.push_back(nearlyUsualLine(rnd));
  LineWords cut;
  size_t taken = 0;
  for (const std::string& line : lines) {
    ReadWords fast, full;
    double fastNumbers[LineWords::kLetters], fullNumbers[LineWords::kLetters];
    const int count = readUsualLine(line, fast, fastNumbers);
    if (count < 0) continue;
    ++taken;
    tokenizeLine(line, cut);
    ASSERT_EQ(count, readWords(cut, full, fullNumbers)) << "[" << line << "]";
    ASSERT_EQ(fast.present, full.present) << "[" << line << "]";
    ASSERT_EQ(fast.g, full.g) << "[" << line << "]";
    ASSERT_EQ(fast.m, full.m) << "[" << line << "]";
    ASSERT_EQ(0, std::memcmp(fastNumbers, fullNumbers, sizeof(double) * size_t(count)))
        << "[" << line << "]";
  }
  // Most lines of the usual form are taken; the rest fall to the full cut.
  EXPECT_GT(taken, lines.size() / 8);
  EXPECT_LT(taken, lines.size() * 9 / 10);
  const char* const usual[] = {"G1 X2.1 S145", "g1x2y3",   "G01 X-0 Y+7.", "G1 X9007199254740992",
                               "G1 X1 X2",     "N5 G1 X1", "G1 X1  "};
  for (const char* line : usual) {
    ReadWords w;
    double numbers[LineWords::kLetters];
    EXPECT_GE(readUsualLine(line, w, numbers), 0) << "[" << line << "]";
  }
}
