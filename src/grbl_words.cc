#include "grbl_words.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "number_text.h"

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// What the line reader does with each byte outside a comment: keep it (an
// upper-case letter, or any other byte that is no letter), leave it out,
// fold it to upper case, or end the line there (at once or unless a ')'
// follows).
enum ByteRole : uint8_t { kKeep, kLetter, kLeaveOut, kFold, kOpenComment, kEndOfLine };

struct ByteRoles {
  uint8_t of[256];
};

constexpr ByteRoles makeByteRoles() {
  ByteRoles t{};
  for (int c = 0; c <= ' '; ++c) t.of[c] = kLeaveOut;  // blanks and control bytes
  for (int c = 'a'; c <= 'z'; ++c) t.of[c] = kFold;
  for (int c = 'A'; c <= 'Z'; ++c) t.of[c] = kLetter;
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
      case kLetter:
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
inline const char* readValue(const char* p, const char* end, double& value) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = (*p++ == '-');
  const char* const first = p;
  uint64_t digits = 0;
  for (; p < end && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
  const char* const point = p;
  std::ptrdiff_t fraction = 0;
  if (p < end && *p == '.') {
    const char* const f = ++p;
    for (; p < end && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
    fraction = p - f;
  }
  const std::ptrdiff_t count = (point - first) + fraction;
  if (count == 0) return nullptr;
  if (count <= 19 && fraction <= 22 && digits <= (uint64_t{1} << 53)) {
    // A whole number below 2^53 over an exact power of ten: one correctly
    // rounded division.
    value = static_cast<double>(digits) / kExactPowers[fraction];
  } else if (readDouble(first, p, value).ec != std::errc()) {
    value = HUGE_VAL;  // past every double: past the firmware's floats too
  }
  if (negative) value = -value;
  return p;
}

// Whether the firmware's single-precision floats hold the number: past
// them it reads infinity, and no move or setting it makes of that is sound.
inline bool withinFloats(double value) { return std::fabs(value) <= FLT_MAX; }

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
  if (readValue(q + 1, end, value) != end || !withinFloats(value)) return;
  line.settingNumber = number;
  line.settingValue = value;
}

// Reads the number at p of a line copied with an end mark (a byte that is
// no digit and no point) behind it, as readValue does; nullptr when there
// is none.
inline const char* readMarkedValue(const char* p, double& value) {
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  const char* const first = p;
  uint64_t digits = 0;
  unsigned d;
  while ((d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
    digits = digits * 10 + d;
    ++p;
  }
  std::ptrdiff_t count = p - first, fraction = 0;
  if (*p == '.') {
    const char* const f = ++p;
    while ((d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
      digits = digits * 10 + d;
      ++p;
    }
    fraction = p - f;
    count += fraction;
  }
  if (count == 0) return nullptr;
  if (count <= 15) {
    // Below 10^15, so below 2^53: one correctly rounded division.
    value = static_cast<double>(digits) / kExactPowers[fraction];
  } else if (readDouble(first, p, value).ec != std::errc()) {
    value = HUGE_VAL;  // past every double: past the firmware's floats too
  }
  if (negative) value = -value;
  return p;
}

inline uint8_t roleOf(char c) { return kRoles.of[static_cast<unsigned char>(c)]; }

// Passes over blanks and comments from p; the first byte of neither (the
// end mark at the latest).
inline const char* skipBlanksAndComments(const char* p, const char* end) {
  for (;;) {
    uint8_t role;
    while ((role = roleOf(*p)) == kLeaveOut) ++p;
    if (role != kOpenComment) return p;
    const void* close = std::memchr(p + 1, ')', static_cast<size_t>(end - p - 1));
    if (!close) return end;
    p = static_cast<const char*>(close) + 1;
  }
}

// What a letter of either case (its low five bits) is to the common line:
// a command, a value's slot, or neither.
constexpr int8_t kCommandG = -2, kCommandM = -3, kNotCommon = -1;

struct LetterKinds {
  int8_t of[32];
};

constexpr LetterKinds makeLetterKinds() {
  LetterKinds k{};
  for (int i = 0; i < 32; ++i) k.of[i] = kNotCommon;
  k.of['G' & 31] = kCommandG;
  k.of['M' & 31] = kCommandM;
  for (char c : {'X', 'Y', 'Z', 'F', 'S'})
    k.of[c & 31] = static_cast<int8_t>(GrblCommonLine::slotOf(c));
  return k;
}

constexpr LetterKinds kLetterKinds = makeLetterKinds();

// Copies n bytes of a short line without a call.
inline void copyLine(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n > 0) {
    std::memcpy(to, from, n);
  }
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
    if (!withinFloats(value)) {
      line.kind = GrblLineKind::Malformed;
      line.problem = "a number beyond the firmware's single-precision range";
      return;
    }
    line.words.push_back(GrblWord{letter, value});
    p = next;
  }
}

// One walk over a copy of the line with an end mark (';', which ends a line
// anyway) behind it, so that no step tests for the end. Blanks and comments
// may stand between words and between a letter and its number. Where they
// stand inside a number, the rest of it is where a letter must be: that
// sends the line to cutGrblLine, which joins the pieces.
bool cutCommonLine(std::string_view text, GrblCommonLine& line) {
  const size_t n = text.size();
  std::string& copy = line.copy;
  if (copy.size() < n + 1) copy.resize(n + 1);
  char* const start = copy.data();
  copyLine(start, text.data(), n);
  start[n] = ';';
  const char* const end = start + n;
  const char* p = start;
  line.motion = line.distance = line.spindle = -1;
  line.letters = 0;
  bool any = false;
  for (;;) {
    uint8_t role = roleOf(*p);
    if (role == kLeaveOut) {
      ++p;
      continue;
    }
    if (role != kLetter && role != kFold) {
      if (role == kEndOfLine) break;  // a ';' or the end mark
      if (role == kOpenComment) {
        p = skipBlanksAndComments(p, end);
        continue;
      }
      return false;  // no letter: a '%', '/' or '$' line, or a malformed one
    }
    const int8_t kind = kLetterKinds.of[*p & 31];
    ++p;
    if (static_cast<unsigned char>(*p) - unsigned{'0'} > 9) p = skipBlanksAndComments(p, end);
    any = true;
    if (kind >= 0) {
      const uint32_t bit = 1u << kind;
      if (line.letters & bit) return false;
      line.letters |= bit;
      p = readMarkedValue(p, line.value[kind]);
      if (!p || !withinFloats(line.value[kind])) return false;
      continue;
    }
    if (kind == kNotCommon) return false;
    // A command number: one to three digits, no sign (a point behind them
    // stands where a letter must be).
    unsigned v = static_cast<unsigned char>(*p) - unsigned{'0'}, d;
    if (v > 9) return false;
    ++p;
    while ((d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
      v = v * 10 + d;
      if (v > 999) return false;
      ++p;
    }
    if (kind == kCommandG) {
      if (v <= 1) {
        if (line.motion >= 0) return false;
        line.motion = static_cast<int8_t>(v);
      } else if (v == 90 || v == 91) {
        if (line.distance >= 0) return false;
        line.distance = static_cast<int8_t>(v);
      } else {
        return false;
      }
    } else {
      if (v < 3 || v > 5 || line.spindle >= 0) return false;
      line.spindle = static_cast<int8_t>(v);
    }
  }
  return any;
}
