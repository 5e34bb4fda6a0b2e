#include "number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

inline char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether [p, last) starts with word (lower case), in any case.
bool startsWith(const char* p, const char* last, const char* word) {
  for (; *word; ++p, ++word) {
    if (p == last || lower(*p) != *word) return false;
  }
  return true;
}

// Significant digits kept: every double and every halfway point between two
// neighbouring doubles has at most 768 of them, so a text cut after 800 with
// a nonzero digit put behind the cut (when a nonzero digit was cut off) lies
// on the same side of every halfway point as the whole text, and rounds the
// same.
constexpr std::ptrdiff_t kKeptDigits = 800;

// Decimal exponents past these give infinity or zero for any kept digits.
constexpr int64_t kExponentLimit = 100000;

// "inf", "infinity", "nan" or "nan(chars)" at p; nullptr when none.
const char* readSpecial(const char* p, const char* last, bool negative, double& out) {
  if (startsWith(p, last, "inf")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return startsWith(p, last, "infinity") ? p + 8 : p + 3;
  }
  if (!startsWith(p, last, "nan")) return nullptr;
  out = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  p += 3;
  if (p < last && *p == '(') {
    const char* q = p + 1;
    while (q < last && (isDigit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) ++q;
    if (q < last && *q == ')') return q + 1;
  }
  return p;
}

}  // namespace

namespace number_text_detail {

std::from_chars_result ownReadDouble(const char* first, const char* last, double& value,
                                     std::chars_format format) {
  const bool fixed = (format & std::chars_format::fixed) == std::chars_format::fixed;
  const bool scientific = (format & std::chars_format::scientific) == std::chars_format::scientific;
  if (!fixed && !scientific) return {first, std::errc::invalid_argument};
  const char* p = first;
  const bool negative = p < last && *p == '-';
  if (negative) ++p;
  double special;
  if (const char* end = readSpecial(p, last, negative, special)) {
    value = special;
    return {end, std::errc()};
  }

  // The mantissa: digits, an optional point and more digits, one at least.
  const char* const intFirst = p;
  while (p < last && isDigit(*p)) ++p;
  const char* const intLast = p;
  const char* fracFirst = p;
  const char* fracLast = p;
  if (p < last && *p == '.') {
    fracFirst = fracLast = ++p;
    while (fracLast < last && isDigit(*fracLast)) ++fracLast;
    p = fracLast;
  }
  if (intLast == intFirst && fracLast == fracFirst) return {first, std::errc::invalid_argument};

  // The exponent: read in the scientific format, needed when fixed is not
  // allowed; an 'e' without digits is no part of the number.
  int64_t exponent = 0;
  bool hasExponent = false;
  if (scientific && p < last && lower(*p) == 'e') {
    const char* q = p + 1;
    bool negativeExponent = false;
    if (q < last && (*q == '+' || *q == '-')) negativeExponent = (*q++ == '-');
    if (q < last && isDigit(*q)) {
      for (; q < last && isDigit(*q); ++q) {
        if (exponent < kExponentLimit) exponent = exponent * 10 + (*q - '0');
      }
      if (negativeExponent) exponent = -exponent;
      hasExponent = true;
      p = q;
    }
  }
  if (!fixed && !hasExponent) return {first, std::errc::invalid_argument};
  const char* const end = p;

  // The digits as one run without leading and trailing zeros: the number is
  // that whole number times ten to the power scale.
  char text[kKeptDigits + 32];
  std::ptrdiff_t count = 0;
  bool cutNonzero = false;
  int64_t scale = exponent;
  auto take = [&](const char* d, const char* dLast, bool fraction) {
    for (; d < dLast; ++d) {
      if (fraction) --scale;
      if (count == 0 && *d == '0') continue;
      if (count < kKeptDigits) {
        text[count++] = *d;
      } else {
        if (*d != '0') cutNonzero = true;
        ++scale;
      }
    }
  };
  take(intFirst, intLast, false);
  take(fracFirst, fracLast, true);
  if (count == 0) {
    value = negative ? -0.0 : 0.0;
    return {end, std::errc()};
  }
  if (cutNonzero) {
    text[count++] = '1';
    --scale;
  }
  while (text[count - 1] == '0') {
    --count;
    ++scale;
  }
  if (scale > kExponentLimit) scale = kExponentLimit;
  if (scale < -kExponentLimit) scale = -kExponentLimit;

  // Digits and an exponent, with no point: the same in every locale.
  char* w = text + count;
  *w++ = 'e';
  if (scale < 0) *w++ = '-';
  char digits[24];
  int n = 0;
  for (uint64_t s = scale < 0 ? uint64_t(-scale) : uint64_t(scale); n == 0 || s != 0; s /= 10) {
    digits[n++] = static_cast<char>('0' + s % 10);
  }
  while (n > 0) *w++ = digits[--n];
  *w = '\0';
  const double read = std::strtod(text, nullptr);
  if (std::isinf(read) || read == 0.0) return {end, std::errc::result_out_of_range};
  value = negative ? -read : read;
  return {end, std::errc()};
}

}  // namespace number_text_detail
