// The reading of doubles of our own against the standard library's
// std::from_chars on millions of texts: the same end, the same error and the
// same bits (the value left as it was on an error), in the general, fixed
// and scientific formats.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "number_text.h"
#include "test_support.h"

namespace {

using number_text_detail::ownReadDouble;
using test_support::Lcg;

constexpr std::chars_format kFormats[] = {std::chars_format::general, std::chars_format::fixed,
                                          std::chars_format::scientific};

const char* formatName(std::chars_format f) {
  return f == std::chars_format::general ? "general"
         : f == std::chars_format::fixed ? "fixed"
                                         : "scientific";
}

// Holds both readings of each text to each other and keeps the first few
// texts on which they differ, so that a fault names its texts without
// flooding the log.
class Comparison {
 public:
  void check(const char* first, size_t size, std::chars_format format) {
    ++checked_;
    const char* last = first + size;
    double library = 12345.5, own = 12345.5;
    const auto a = std::from_chars(first, last, library, format);
    const auto b = ownReadDouble(first, last, own, format);
    if (a.ptr == b.ptr && a.ec == b.ec && std::memcmp(&library, &own, sizeof own) == 0) return;
    if (differing_.size() < 10) {
      char line[200];
      std::snprintf(line, sizeof line, " (%s): end %td/%td, error %d/%d, value %.17g/%.17g",
                    formatName(format), a.ptr - first, b.ptr - first, int(a.ec), int(b.ec), library,
                    own);
      differing_.push_back("\"" + std::string(first, size > 120 ? 120 : size) +
                           (size > 120 ? "...\"" : "\"") + line);
    }
    ++failed_;
  }
  void check(const std::string& text) {
    for (std::chars_format f : kFormats) check(text.data(), text.size(), f);
  }
  void expectNone() const {
    std::string all;
    for (const std::string& d : differing_) all += d + "\n";
    EXPECT_EQ(failed_, 0u) << "of " << checked_ << " readings, for example:\n" << all;
  }
  size_t checked() const { return checked_; }

 private:
  size_t checked_ = 0, failed_ = 0;
  std::vector<std::string> differing_;
};

TEST(NumberText, HandPickedTexts) {
  const char* const texts[] = {
      // Not numbers: nothing read.
      "", "-", "+", "+1", " 1", "\t1", ".", "-.", ".e5", "e5", "x", "--1", "-+1", "0x",
      // Numbers that stop early: a point, an 'e' without digits, junk after.
      "1.", "1.e", "1e", "1e+", "1e-", "1E+x", "-.5", ".5e-", "12abc", "1.5.5", "1e5e5", "1e5.5",
      "0x1p3", "0X1.8P1", "1_000", "1,5", "١",
      // Zeros with every sign and exponent.
      "0", "-0", "0.0", "-0.000e-99999", "0e999999999999999999999", "000000000000000000000001",
      // Halfway cases and the edges of the doubles.
      "9007199254740993", "9007199254740992.5", "9007199254740993.0000000000000000000001",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "2.225073858507201136057409796709e-308",
      "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
      // A long text, its two halves joined on purpose.
      ("2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918"
       "18264e-324"),
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623158079e308",
      "1.7976931348623159e308", "179769313486231580793728971405301e276", "1e308", "1e309", "-1e400",
      "1e-400", "-1e-324", "1e-323", "4e-320", "1e22", "1e23", "8.5e-323", "1e99999999999999999999",
      "1e-99999999999999999999", "0.1", "0.3", "123456789012345678901234",
      // Infinities and NaNs: the spellings read and where they stop.
      "inf", "-inf", "INF", "Inf", "infinity", "-INFINITY", "infinit", "infinityx", "in", "-in",
      "nan", "-nan", "NAN", "nan(", "nan()", "nan(abc)", "nan(a_B9)", "nan(a-b)", "nan(a b)",
      "nan(123", "NaN(0x1)", "na", "-nanx", "+inf", " nan"};
  Comparison comparison;
  for (const char* text : texts) comparison.check(text);
  comparison.expectNone();
}

// Texts from a loose grammar of numbers: signs, leading zeros, many digits,
// a point, exponents near both ends of the doubles' range and malformed
// ones, the special spellings, hexadecimal-looking texts and junk behind.
TEST(NumberText, GeneratedTexts) {
  Lcg random(20240611);
  const char* const signs[] = {"", "", "", "-", "-", "+", " ", "--"};
  const char* const specials[] = {"inf",  "INF",     "Infinity", "infinit",    "nan", "NaN(x_1)",
                                  "nan(", "nan()",   "nan(a b)", "in",         "na",  "0x1p3",
                                  "0X1.", "0x.8p-2", "ınf",      "infinityinf"};
  const char* const exponentMarks[] = {"e", "E", "e+", "e-", "E-", "e+-"};
  const char* const tails[] = {"", "", "", "x", ".", "e", "E", " ", ")", "-", "+", ".5", "e5"};
  Comparison comparison;
  std::string text;
  auto digits = [&](int n) {
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + random.below(10));
  };
  for (int i = 0; i < 1000000; ++i) {
    text.clear();
    text += signs[random.below(8)];
    if (random.below(20) == 0) {
      text += specials[random.below(16)];
    } else {
      if (random.below(4) == 0) text.append(static_cast<size_t>(random.below(30)), '0');
      const int shape = random.below(4);
      const int wide = shape == 0 ? 25 : shape == 1 ? 4 : shape == 2 ? 18 : 60;
      digits(random.below(wide));
      if (random.below(2)) {
        text += '.';
        if (random.below(3) == 0) text.append(static_cast<size_t>(random.below(330)), '0');
        digits(random.below(wide));
      }
      if (random.below(3)) {
        text += exponentMarks[random.below(6)];
        const int range = random.below(5);
        const int exponent = range == 0   ? random.below(1000)
                             : range == 1 ? 280 + random.below(60)
                             : range == 2 ? 300 + random.below(30)
                             : range == 3 ? random.below(30)
                                          : -1;
        if (exponent >= 0) {
          if (random.below(10) == 0) text.append(static_cast<size_t>(random.below(25)), '0');
          text += std::to_string(exponent);
        } else {
          digits(random.below(25));
        }
      }
    }
    text += tails[random.below(13)];
    comparison.check(text);
  }
  comparison.expectNone();
}

// Doubles of every magnitude, subnormals among them, as printf writes them
// with every number of digits, cut short and with junk behind.
TEST(NumberText, PrintedDoubles) {
  Lcg random(77);
  Comparison comparison;
  char text[400];
  for (int i = 0; i < 250000; ++i) {
    uint64_t bits = (uint64_t(random.next()) << 32) | random.next();
    if (i % 4 == 0) bits &= 0x800fffffffffffffull >> random.below(52);  // subnormals and zero
    double d;
    std::memcpy(&d, &bits, sizeof d);
    const int precision = random.below(25);
    int n;
    switch (i % 3) {
      case 0:
        n = std::snprintf(text, sizeof text, "%.*e", precision, d);
        break;
      case 1:
        n = std::snprintf(text, sizeof text, "%.*g", precision, d);
        break;
      default:
        n = std::snprintf(text, sizeof text, "%.*f", precision, std::fmod(d, 1e30));
        break;
    }
    ASSERT_GT(n, 0);
    for (std::chars_format f : kFormats) {
      comparison.check(text, size_t(n), f);
      comparison.check(text, size_t(random.below(size_t(n) + 1)), f);
    }
  }
  comparison.expectNone();
}

// Texts longer than any that the reading keeps whole: the exact decimal
// value of the halfway point between two neighbouring doubles (a tie), that
// value cut short (just below), and with a nonzero digit far behind a run
// of zeros (just above), which round three ways; long runs of leading
// zeros too.
TEST(NumberText, LongTextsAtHalfwayPoints) {
  static_assert(std::numeric_limits<long double>::digits > 54,
                "the halfway points are exact in a long double");
  Lcg random(5);
  Comparison comparison;
  std::vector<char> text(4000);
  for (int i = 0; i < 6000; ++i) {
    uint64_t bits = ((uint64_t(random.next()) << 32) | random.next()) & 0x7fffffffffffffffull;
    if (i % 3 == 0) bits &= 0x000fffffffffffffull;  // subnormal neighbours
    if (i % 3 == 1)
      bits = (bits & 0x000fffffffffffffull) | (uint64_t(2046 - random.below(3)) << 52);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const long double next = std::nextafter(d, HUGE_VAL);
    const long double half = (static_cast<long double>(d) + next) / 2;
    int n = std::snprintf(text.data(), text.size(), "%.900Le", half);
    ASSERT_GT(n, 0);
    std::string exact(text.data(), size_t(n));
    const size_t e = exact.find('e');
    std::string mantissa = exact.substr(0, e), exponent = exact.substr(e);
    while (mantissa.back() == '0') mantissa.pop_back();
    comparison.check(mantissa + exponent);
    comparison.check(mantissa.substr(0, 2 + size_t(random.below(mantissa.size() - 2))) + exponent);
    comparison.check(mantissa + std::string(size_t(random.below(2000)), '0') + "1" + exponent);
    comparison.check(mantissa + std::string(size_t(random.below(2000)), '0') + exponent);
    // The same value written with its point far to the right.
    const std::string shifted = "0." + std::string(size_t(random.below(1500)), '0') +
                                mantissa.substr(0, 1) + mantissa.substr(2);
    comparison.check(shifted + "e" +
                     std::to_string(std::stol(exponent.substr(1)) + 1 +
                                    long(shifted.size() - 3 - (mantissa.size() - 2))));
  }
  EXPECT_GT(comparison.checked(), 80000u);
  comparison.expectNone();
}

// The entry point the readers use: the library's own reading where there is
// one, ours where there is none; the same on every text either way.
TEST(NumberText, EntryPointReadsAsTheLibraryDoes) {
  const std::string texts[] = {"12.5", "-0", "1e400", "nan(x)", "+1", "7e-324x"};
  for (const std::string& text : texts) {
    double a = 1.0, b = 1.0;
    const auto ra = std::from_chars(text.data(), text.data() + text.size(), a);
    const auto rb = readDouble(text.data(), text.data() + text.size(), b);
    EXPECT_EQ(ra.ptr, rb.ptr) << text;
    EXPECT_EQ(ra.ec, rb.ec) << text;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << text;
  }
}

}  // namespace
