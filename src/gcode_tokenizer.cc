#include "gcode_tokenizer.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "number_text.h"

namespace {

using token_detail::kByteClasses;
using token_detail::kDrop;
using token_detail::kText;
using token_detail::kUpperText;

// Blank, tab, line feed, vertical tab, form feed, carriage return.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// Reads decimal digits from p into digits; returns the end of the run.
inline const char* readDigits(const char* p, const char* end, uint64_t& digits) {
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) break;
    digits = digits * 10 + d;
  }
  return p;
}

// Numbers beyond what a double can hold: overflow and underflow as the C
// library's conversion gives them (infinity, or the nearest tiny value).
double readOutOfRange(const char* first, const char* last) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(first, last);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common short number (digits, an optional point and fraction, no
// exponent) read exactly: a whole number below 2^53 and a power of ten up to
// 10^22 are both exact doubles, and one correctly rounded division of them
// is the correctly rounded value of the text. False for any other text.
inline bool readShortDecimal(const char* p, const char* end, double& value) {
  uint64_t digits = 0;
  const char* q = readDigits(p, end, digits);
  std::ptrdiff_t count = q - p, fraction = 0;
  if (q < end && *q == '.') {
    const char* f = q + 1;
    q = readDigits(f, end, digits);
    fraction = q - f;
    count += fraction;
  }
  if (count > 19 || fraction > 22 || digits > (uint64_t{1} << 53)) return false;
  if (q < end && (*q == 'e' || *q == 'E')) return false;
  value = static_cast<double>(digits) / kExactPowers[fraction];
  return true;
}

}  // namespace

// One walk over a copy of the line, word by word. A word's text is usually
// one run of text bytes, perhaps with dropped bytes before or after it; only
// a word with dropped bytes inside its text, or an upper-case byte to fold,
// is rewritten in place (it can only shrink, so the write never overtakes
// the bytes still to be read).
void tokenizeLine(std::string_view line, LineWords& words) {
  const size_t n = line.size();
  std::string& copy = words.text_;
  if (copy.size() < n + 1) copy.resize(n + 1);
  char* base = copy.data();
  if (n > 0) std::memcpy(base, line.data(), n);
  // A word letter behind the line ends every run below without a length test.
  base[n] = 'g';
  auto cls = [base](size_t i) { return kByteClasses.of[static_cast<unsigned char>(base[i])]; };

  uint32_t present = 0;
  size_t i = 0;
  while (cls(i) < 0) ++i;  // bytes before the first word letter are dropped
  while (i < n) {
    const int slot = cls(i++);
    present |= 1u << slot;
    while (cls(i) == kDrop) ++i;
    const size_t first = i;
    while (cls(i) == kText) ++i;
    size_t last = i;
    while (cls(i) == kDrop) ++i;
    if (cls(i) < 0) {
      // More text after a drop, or an upper-case byte: gather the rest of
      // the word's text behind what it has so far.
      for (;; ++i) {
        const int8_t c = cls(i);
        if (c >= 0) break;
        if (c == kText) {
          base[last++] = base[i];
        } else if (c == kUpperText) {
          base[last++] = static_cast<char>(base[i] - 'A' + 'a');
        }
      }
    }
    words.start_[slot] = static_cast<uint32_t>(first);
    words.length_[slot] = static_cast<uint32_t>(last - first);
  }
  words.present_ = present;
}

int8_t readAnyCommandNumber(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  // Unsigned arithmetic wraps modulo 2^64, which keeps the low 8 bits exact.
  uint64_t value = 0;
  while (p < end && isDigit(*p)) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  if (negative) value = 0 - value;
  return static_cast<int8_t>(static_cast<uint8_t>(value & 0xff));
}

namespace {

// The whole reading, for texts with leading white space, exponents, long
// digit runs and everything else that the short path leaves.
__attribute__((noinline)) double readNumberInFull(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  // Only the decimal form: no infinity, NaN or hexadecimal spellings.
  if (p == end || !(isDigit(*p) || (*p == '.' && p + 1 < end && isDigit(p[1])))) return 0.0;
  double value = 0.0;
  if (readShortDecimal(p, end, value)) return negative ? -value : value;
  auto [last, ec] = readDouble(p, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = readOutOfRange(p, last);
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

double readNumber(std::string_view text) {
  // The usual text, an optional sign and a short decimal starting with a
  // digit, in a function that calls nothing.
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
  double value;
  if (p < end && isDigit(*p) && readShortDecimal(p, end, value)) return negative ? -value : value;
  return readNumberInFull(text);
}

int readUsualLine(std::string_view line, ReadWords& words, double* numbers) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
  const unsigned char* const end = p + line.size();
  auto cls = [](unsigned char b) { return kByteClasses.of[b]; };
  while (p < end && cls(*p) < 0) ++p;  // bytes before the first word letter are dropped
  uint32_t present = 0;
  int8_t g = 0, m = 0;
  double values[LineWords::kLetters];
  while (p < end) {
    const int slot = cls(*p++);
    while (p < end && *p == ' ') ++p;
    if (slot == ReadWords::kG || slot == ReadWords::kM) {
      unsigned d0 = p < end ? unsigned(*p) - '0' : 10;
      if (d0 > 9) return -1;
      ++p;
      const unsigned d1 = p < end ? unsigned(*p) - '0' : 10;
      if (d1 <= 9) {
        d0 = d0 * 10 + d1;
        ++p;
      }
      (slot == ReadWords::kG ? g : m) = static_cast<int8_t>(d0);
    } else {
      bool negative = false;
      if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
      if (p >= end || unsigned(*p) - '0' > 9) return -1;
      uint64_t digits = 0;
      const unsigned char* q = p;
      for (; q < end && unsigned(*q) - '0' <= 9; ++q) digits = digits * 10 + (unsigned(*q) - '0');
      std::ptrdiff_t count = q - p, fraction = 0;
      if (q < end && *q == '.') {
        const unsigned char* f = ++q;
        for (; q < end && unsigned(*q) - '0' <= 9; ++q) {
          digits = digits * 10 + (unsigned(*q) - '0');
        }
        fraction = q - f;
        count += fraction;
      }
      // The bounds of the exact reading (readShortDecimal), checked before
      // the digits could have wrapped.
      if (count > 19 || fraction > 22 || digits > (uint64_t{1} << 53)) return -1;
      const double value = static_cast<double>(digits) / kExactPowers[fraction];
      values[slot] = negative ? -value : value;
      p = q;
    }
    // The word's text ends here: blanks at most, then a word letter or the
    // end of the line.
    while (p < end && *p == ' ') ++p;
    if (p < end && cls(*p) < 0) return -1;
    present |= 1u << slot;
  }
  words.present = present;
  words.g = g;
  words.m = m;
  int n = 0;
  for (uint32_t rest = present & ~ReadWords::kCommandLetters; rest != 0; rest &= rest - 1) {
    numbers[n++] = values[__builtin_ctz(rest)];
  }
  return n;
}

int readWords(const LineWords& cut, ReadWords& words, double* numbers) {
  const uint32_t present = cut.letters();
  words.present = present;
  words.g = (present & (1u << ReadWords::kG)) ? readCommandNumber(cut.text('g')) : 0;
  words.m = (present & (1u << ReadWords::kM)) ? readCommandNumber(cut.text('m')) : 0;
  int count = 0;
  for (uint32_t rest = present & ~ReadWords::kCommandLetters; rest != 0; rest &= rest - 1) {
    const int slot = __builtin_ctz(rest);
    numbers[count++] = readNumber(cut.text(token_detail::kWordLetters[slot]));
  }
  return count;
}
