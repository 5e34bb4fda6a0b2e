#include "gcode_tokenizer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace {

// Byte classes of the walk over a line: a word letter's slot, or one of two
// marks for dropped bytes and text bytes. Upper-case letters fold to their slot.
constexpr int8_t kText = -1;
constexpr int8_t kDrop = -2;

constexpr std::array<int8_t, 256> makeClasses() {
  std::array<int8_t, 256> c{};
  for (auto& v : c) v = kText;
  const char letters[] = "fgmrstuvxyz";
  for (int i = 0; i < LineWords::kLetters; ++i) {
    c[static_cast<unsigned char>(letters[i])] = static_cast<int8_t>(i);
    c[static_cast<unsigned char>(letters[i] - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  c['\n'] = kDrop;
  c[' '] = kDrop;
  return c;
}

constexpr std::array<int8_t, 256> kClasses = makeClasses();

// Upper-case letters that are no word letters still fold to lower case as text.
inline char foldText(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers beyond what from_chars can hold: overflow and underflow as the C
// library's conversion gives them (infinity, or the nearest tiny value).
double readOutOfRange(const char* first, const char* last) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(first, last);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

}  // namespace

int LineWords::slotOf(char letter) {
  int8_t c = kClasses[static_cast<unsigned char>(letter)];
  return (c >= 0 && letter >= 'a') ? c : -1;
}

std::string_view LineWords::text(char letter) const {
  int slot = slotOf(letter);
  if (slot < 0 || !(present_ & (1u << slot))) return {};
  return std::string_view(text_.data() + start_[slot], length_[slot]);
}

void tokenizeLine(std::string_view line, LineWords& words) {
  words.present_ = 0;
  std::string& out = words.text_;
  // The texts never outgrow the line, so one reservation serves the whole line.
  if (out.capacity() < line.size()) out.reserve(line.size());
  out.resize(line.size());
  char* base = out.data();
  uint32_t pos = 0;
  int current = -1;  // no word letter seen yet: leading bytes are dropped
  for (unsigned char b : line) {
    int8_t c = kClasses[b];
    if (c >= 0) {
      current = c;
      words.present_ |= 1u << c;
      words.start_[c] = pos;
      words.length_[c] = 0;
    } else if (c == kText && current >= 0) {
      base[pos++] = foldText(b);
      ++words.length_[current];
    }
  }
}

int8_t readCommandNumber(std::string_view text) {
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

double readNumber(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  // Only the decimal form: no infinity, NaN or hexadecimal spellings.
  if (p == end || !(isDigit(*p) || (*p == '.' && p + 1 < end && isDigit(p[1])))) return 0.0;
  double value = 0.0;
  auto [last, ec] = std::from_chars(p, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = readOutOfRange(p, last);
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}
