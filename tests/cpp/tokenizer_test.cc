// Cutting motion lines into words, and the two readings of a word's text.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "gcode_tokenizer.h"
#include "test_support.h"

namespace {

// Checks the tokenizer and the two number readings against expected values. A line goes through
// tokenizeLine into a LineWords, which expectWords compares with the wanted map, letter by letter.
// The command-number reading is held to a table of small integers. The decimal reading is held to
// strtod bit for bit where both must agree, and to fixed values where they must part: special
// values, hexadecimal forms and a locale with a decimal comma.
const char kLetters[] = "fgmrstuvxyz";

// A letter mapped to an empty text is present without text, as x is in "G1 X"; that differs from a
// letter missing from the map.
struct TokenCase {
  std::string line;
  std::map<char, std::string> words;  // every other word letter must be absent
};

// Walks the word letters rather than the expected entries, so a word too many fails just as a
// missing one does.
void expectWords(const LineWords& w, const TokenCase& c) {
  for (const char* p = kLetters; *p; ++p) {
    auto it = c.words.find(*p);
    if (it == c.words.end()) {
      EXPECT_FALSE(w.has(*p)) << "line [" << c.line << "] letter " << *p;
    } else {
      EXPECT_TRUE(w.has(*p)) << "line [" << c.line << "] letter " << *p;
      EXPECT_EQ(std::string(w.text(*p)), it->second) << "line [" << c.line << "] letter " << *p;
    }
  }
  EXPECT_EQ(w.empty(), c.words.empty()) << "line [" << c.line << "]";
}

TEST(Tokenizer, WordsOfALine) {
  // A semicolon does not end the reading: in "G1 X10 ;move" it joins the text of x, then m and v
  // start words of their own. Letters that start no word, such as i and j, stay text, and a
  // repeated letter keeps its last text.
  const TokenCase cases[] = {
      {"g1x10y20", {{'g', "1"}, {'x', "10"}, {'y', "20"}}},
      {"G1 X10 Y20", {{'g', "1"}, {'x', "10"}, {'y', "20"}}},
      {"G 1", {{'g', "1"}}},
      {"X - 5", {{'x', "-5"}}},
      {"G0 G1 X5", {{'g', "1"}, {'x', "5"}}},
      {"G1 X", {{'g', "1"}, {'x', ""}}},
      {"X1.5.3", {{'x', "1.5.3"}}},
      {"S+80", {{'s', "+80"}}},
      {"Fabc", {{'f', "abc"}}},
      {"X1E3", {{'x', "1e3"}}},
      {"G1\tX10", {{'g', "1\t"}, {'x', "10"}}},
      {"G1 X10 ;move", {{'g', "1"}, {'x', "10;"}, {'m', "o"}, {'v', "e"}}},
      {"G2 X10 Y5 I2 J0", {{'g', "2"}, {'x', "10"}, {'y', "5i2j0"}}},
      {"G1 W5 L2", {{'g', "1w5l2"}}},
      {"Y5 Y7", {{'y', "7"}}},
      {"Y5 X1 Y", {{'x', "1"}, {'y', ""}}},
      {"M3 F2400 S300", {{'m', "3"}, {'f', "2400"}, {'s', "300"}}},
      {"R5 T100 U-3 Z0.5 V-1", {{'r', "5"}, {'t', "100"}, {'u', "-3"}, {'z', "0.5"}, {'v', "-1"}}},
      {"G1 X10\r", {{'g', "1"}, {'x', "10\r"}}},
      {"G1 X10\n", {{'g', "1"}, {'x', "10"}}},
      {"G1 (X2)", {{'g', "1("}, {'x', "2)"}}},
      // Bytes of 128 and above are text, never letters, and are not folded.
      {"G1 X5\xC3\x98", {{'g', "1"}, {'x', "5\xC3\x98"}}},
      {"G1 X5\xD8\xF8", {{'g', "1"}, {'x', "5\xD8\xF8"}}},
      // Bytes before the first word letter are dropped.
      {"%12 G1 X1", {{'g', "1"}, {'x', "1"}}},
      {"\t;G0", {{'g', "0"}}},
      {"   ", {}},
      {"", {}},
      {"abc", {}},
  };
  for (const TokenCase& c : cases) {
    LineWords w;
    tokenizeLine(c.line, w);
    expectWords(w, c);
  }
}

TEST(Tokenizer, OtherBytesAreNeverWords) {
  LineWords w;
  tokenizeLine("G1 X2 abc E5 W1", w);
  // G and X are in the list because the lookup takes lower case only, though the line holds both
  // words. Where char is signed, \xC3 is a negative value, which the lookup has to stand.
  for (char c : {'a', 'b', 'e', 'w', 'G', 'X', '\0', ' ', '1', '\xC3'}) {
    EXPECT_FALSE(w.has(c)) << int(c);
    EXPECT_EQ(w.text(c), "") << int(c);
  }
  EXPECT_EQ(w.text('y'), "") << "an absent word letter has no text";
}

TEST(Tokenizer, ReusedWordsStartEmptyForEachLine) {
  LineWords w;
  // The first line fills all eleven word letters, so a text left over from it would show after the
  // short line.
  tokenizeLine("G1 X10 Y20 Z3 S500 F3000 T5 U1 V2 R3 M3", w);
  tokenizeLine("Y7", w);
  expectWords(w, {"Y7", {{'y', "7"}}});
  tokenizeLine("", w);
  EXPECT_TRUE(w.empty());
}

TEST(Tokenizer, LongLineKeepsItsLastWordWhole) {
  std::string digits(100000, '7');
  LineWords w;
  tokenizeLine("G1 X" + digits + " Y2", w);
  EXPECT_EQ(std::string(w.text('x')), digits);
  EXPECT_EQ(std::string(w.text('y')), "2");
}

// The result wraps into -128 to 127: 1000 becomes 1000 - 1024 = -24 and 281 becomes 281 - 256 =
// 25. Reading stops at the first byte after the number that is no digit, so "1e3" gives 1; a text
// without digits gives 0.
TEST(Tokenizer, CommandNumbers) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"0", 0},    {"1", 1},     {"25", 25},    {" 1", 1},     {"\t 90", 90},
      {"+3", 3},   {"-1", -1},   {"  -5", -5},  {"0092", 92},  {"1.9", 1},
      {"25x", 25}, {"1w5l2", 1}, {"1\t", 1},    {"", 0},       {"abc", 0},
      {"-", 0},    {"+", 0},     {"127", 127},  {"128", -128}, {"255", -1},
      {"256", 0},  {"281", 25},  {"-129", 127}, {"1000", -24}, {"1e3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readCommandNumber(c.text), c.expected) << "text [" << c.text << "]";
  }
}

// The reading must agree with strtod wherever strtod reads a decimal number.
TEST(NumberReading, AgreesWithStrtodOnDecimalTexts) {
  // Sets exponents beyond the range of double against values inside it: "0.", 400 zeros and
  // "1e400" make 0.1, and a 1 with 400 zeros and "e-400" makes 1.
  const std::string manyZeros(400, '0');
  // clang-format off
  const std::string texts[] = {
      "0", "10", "-2.5", "+80", "1.5.3", "1e3", "1E3", "1e+3", "1e-3", "2.5e2x", ".5", "5.",
      "-.5", "+.5e1", "1.e5", "-0", "-0.0", "0.1", "0.3", "3.14159265358979323846", " 7",
      "\t-3.25", " \t\n\v\f\r12", "12abc", "10;", "10\r", "10\t", "5i2j0", "1e", "1e+",
      "1e-", "1ex", "e5", "-", "+", ".", "-.", "", "abc", "x1", "1e400", "-1e400", "1e-400",
      "4.9e-324", "1e-320", "2.2250738585072011e-308", "1.7976931348623157e308",
      "1.7976931348623159e308", "123456789012345678901234567890", "9007199254740993",
      "0." + manyZeros + "1e400", "1" + manyZeros, "1" + manyZeros + "e-400",
      "0.000000000000000000000000000000000000000000000000001e50", "00012.5000",
      "- 5", "+-5", "1,5",
  };
  // clang-format on
  for (const std::string& t : texts) {
    double expected = std::strtod(t.c_str(), nullptr);
    double got = readNumber(t);
    // Compared as bytes because == holds 0.0 and -0.0 equal.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << "text [" << t << "] strtod " << expected << " got " << got;
  }
}

TEST(NumberReading, HugeAndTinyExponents) {
  EXPECT_EQ(readNumber("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(readNumber("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(readNumber("1e-400"), 0.0);
  EXPECT_EQ(readNumber("1e3"), 1000.0);
  EXPECT_EQ(readNumber("1.5.3"), 1.5);
  EXPECT_EQ(readNumber("+80"), 80.0);
  EXPECT_TRUE(std::signbit(readNumber("-0")));
}

// Special values and hexadecimal forms are not numbers of the job language.
TEST(NumberReading, NoSpecialValuesNorHex) {
  // strtod would take these, reading "0x10" as 16; here the number ends at the x and leaves 0.
  const char* texts[] = {"nan", "NaN",      "-nan", "nan(1)", "inf",   "-inf",
                         "INF", "infinity", " inf", "0x10",   "0X1p3", "-0x1"};
  for (const char* t : texts) {
    double got = readNumber(t);
    EXPECT_EQ(got, 0.0) << "text [" << t << "] got " << got;
  }
}

TEST(NumberReading, FullStopWhateverTheLocale) {
  // A locale with a decimal comma, built into a scratch folder when the
  // machine has the locale sources.
  test_support::ScratchDir dir;
  std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot build a locale with a decimal comma";
  // glibc looks for locales in LOCPATH, so this has to come before setlocale.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (set == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "the built locale does not load";
  }
  bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  double a = readNumber("2.5");
  double b = readNumber("2,5");
  double c = readNumber("-1.25e2");
  // Restored before the assertions: a failed ASSERT_TRUE leaves the test at once, and the comma
  // would stay in force for later strtod comparisons.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  ASSERT_TRUE(comma);
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, 2.0);
  EXPECT_EQ(c, -125.0);
}

}  // namespace
