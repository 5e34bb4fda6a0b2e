#include "grbl_words.h"

#include <charconv>
#include <cstring>

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// What the line reader does with each byte outside a comment.
enum ByteRole : uint8_t { kKeep, kLeaveOut, kFold, kOpenComment, kEndOfLine };

struct ByteRoles {
  uint8_t of[256];
};

constexpr ByteRoles makeByteRoles() {
  ByteRoles t{};
  for (int c = 0; c <= ' '; ++c) t.of[c] = kLeaveOut;  // blanks and control bytes
  for (int c = 'a'; c <= 'z'; ++c) t.of[c] = kFold;
  t.of[static_cast<unsigned char>('(')] = kOpenComment;
  t.of[static_cast<unsigned char>(';')] = kEndOfLine;
  return t;
}

constexpr ByteRoles kRoles = makeByteRoles();

// Copies the line into clean without comments, blanks and control bytes,
// letters in upper case; returns the length kept.
size_t cleanCopy(std::string_view text, std::string& clean) {
  if (clean.size() < text.size()) clean.resize(text.size());
  char* out = clean.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t k = 0;
  while (p < end) {
    const char ch = *p++;
    switch (kRoles.of[static_cast<unsigned char>(ch)]) {
      case kKeep:
        out[k++] = ch;
        break;
      case kLeaveOut:
        break;
      case kFold:
        out[k++] = static_cast<char>(ch - 'a' + 'A');
        break;
      case kOpenComment: {
        const void* close = std::memchr(p, ')', static_cast<size_t>(end - p));
        if (!close) return k;
        p = static_cast<const char*>(close) + 1;
        break;
      }
      case kEndOfLine:
        return k;
    }
  }
  return k;
}

// Reads a number at p (an optional sign, digits with at most one point, at
// least one digit; no exponent), as the controller does. Returns the end of
// it, or nullptr when there is none.
const char* readValue(const char* p, const char* end, double& value) {
  const char* const first = p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
  uint64_t digits = 0;
  int kept = 0, scale = 0, seen = 0;
  for (; p < end && isDigit(*p); ++p, ++seen) {
    if (kept < 19) {
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
      if (digits != 0) ++kept;
    } else {
      ++scale;  // an integer digit beyond what is kept
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p, ++seen) {
      if (kept < 19) {
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        if (digits != 0) ++kept;
        --scale;
      }
    }
  }
  if (seen == 0) return nullptr;
  if (scale <= 0 && -scale <= 22 && digits <= (uint64_t{1} << 53)) {
    // A whole number below 2^53 over an exact power of ten: one correctly
    // rounded division.
    value = static_cast<double>(digits) / kExactPowers[-scale];
  } else {
    const char* from = first + (*first == '+' || *first == '-' ? 1 : 0);
    if (std::from_chars(from, p, value).ec != std::errc()) value = 0.0;
  }
  if (negative) value = -value;
  return p;
}

// "$N=V": the setting's number and value; any other '$' line has number -1.
void readSetting(const char* p, const char* end, GrblLine& line) {
  line.settingNumber = -1;
  int32_t number = 0;
  const char* q = p + 1;
  if (q == end || !isDigit(*q)) return;
  for (; q < end && isDigit(*q); ++q) {
    if (number > 100000) return;
    number = number * 10 + (*q - '0');
  }
  if (q == end || *q != '=') return;
  double value;
  if (readValue(q + 1, end, value) != end) return;
  line.settingNumber = number;
  line.settingValue = value;
}

}  // namespace

void cutGrblLine(std::string_view text, GrblLine& line) {
  line.words.clear();
  line.problem = nullptr;
  line.settingNumber = -1;
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  const size_t n = cleanCopy(text, line.clean);
  const char* p = line.clean.data();
  const char* const end = p + n;
  if (n == 0) {
    line.kind = GrblLineKind::Empty;
    return;
  }
  if (*p == '%' || *p == '/') {
    line.kind = GrblLineKind::Skipped;
    return;
  }
  if (*p == '$') {
    line.kind = GrblLineKind::Setting;
    readSetting(p, end, line);
    return;
  }
  line.kind = GrblLineKind::Words;
  while (p < end) {
    const char letter = *p;
    if (letter < 'A' || letter > 'Z') {
      line.kind = GrblLineKind::Malformed;
      line.problem = "expected a word letter";
      return;
    }
    double value;
    const char* next = readValue(p + 1, end, value);
    if (!next) {
      line.kind = GrblLineKind::Malformed;
      line.problem = "a word letter without a number";
      return;
    }
    line.words.push_back(GrblWord{letter, value});
    p = next;
  }
}
