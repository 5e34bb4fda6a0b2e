// Cuts a motion line into words: one of the letters f g m r s t u v x y z
// followed by the text up to the next such letter. Also the two readings of a
// word's text: the command number of G and M words and the number of the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace token_detail {

// Byte classes of the walk over a line: a word letter's slot (upper-case
// letters fold to their slot), or one of three marks for dropped bytes, text
// bytes and upper-case text bytes (which fold to lower case).
constexpr int8_t kText = -1;
constexpr int8_t kDrop = -2;
constexpr int8_t kUpperText = -3;
constexpr char kWordLetters[] = "fgmrstuvxyz";

struct ByteClasses {
  int8_t of[256];
};

constexpr ByteClasses makeByteClasses() {
  ByteClasses c{};
  for (int b = 0; b < 256; ++b) c.of[b] = (b >= 'A' && b <= 'Z') ? kUpperText : kText;
  for (int i = 0; kWordLetters[i] != 0; ++i) {
    c.of[static_cast<unsigned char>(kWordLetters[i])] = static_cast<int8_t>(i);
    c.of[static_cast<unsigned char>(kWordLetters[i] - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  c.of[static_cast<unsigned char>('\n')] = kDrop;
  c.of[static_cast<unsigned char>(' ')] = kDrop;
  return c;
}

inline constexpr ByteClasses kByteClasses = makeByteClasses();

// Set bits of each letter set (11 bits), looked up: the target machine has no
// population-count instruction to rely on, and the library call it falls back
// to costs more than the rest of a word's lookup.
struct LetterCounts {
  uint8_t of[1u << 11];
};

constexpr LetterCounts makeLetterCounts() {
  LetterCounts c{};
  for (unsigned s = 1; s < (1u << 11); ++s) c.of[s] = static_cast<uint8_t>(c.of[s & (s - 1)] + 1);
  return c;
}

inline constexpr LetterCounts kLetterCounts = makeLetterCounts();

}  // namespace token_detail

// The words of one motion line: at most one text per word letter, the text
// after the letter's last occurrence. Reused from line to line so that its
// storage is allocated once per job; the texts are its own, not views into
// the line.
class LineWords {
 public:
  static constexpr int kLetters = 11;

  // Slot of a lower-case word letter, or -1 for any other byte.
  static constexpr int slotOf(char letter) {
    const int8_t c = token_detail::kByteClasses.of[static_cast<unsigned char>(letter)];
    return (c >= 0 && letter >= 'a') ? c : -1;
  }

  bool has(char letter) const {
    const int slot = slotOf(letter);
    return slot >= 0 && (present_ & (1u << slot)) != 0;
  }
  std::string_view text(char letter) const {
    const int slot = slotOf(letter);
    if (slot < 0 || !(present_ & (1u << slot))) return {};
    return std::string_view(text_.data() + start_[slot], length_[slot]);
  }
  bool empty() const { return present_ == 0; }
  // Bit s set for each word letter of slot s the line has.
  uint32_t letters() const { return present_; }
  void clear() { present_ = 0; }

 private:
  friend void tokenizeLine(std::string_view line, LineWords& words);
  uint32_t present_ = 0;
  uint32_t start_[kLetters] = {};
  uint32_t length_[kLetters] = {};
  std::string text_;  // a copy of the line; a word's text is a piece of it
};

// Fills words (cleared first) from a motion line. Never fails.
void tokenizeLine(std::string_view line, LineWords& words);

// Number of a G or M word: leading white space, an optional sign and decimal
// digits, kept to the low 8 bits as a signed number; no digits give 0.
int8_t readAnyCommandNumber(std::string_view text);
inline int8_t readCommandNumber(std::string_view text) {
  // The usual word, one or two digits and nothing else, without a call.
  const unsigned d0 = text.size() > 0 ? unsigned(static_cast<unsigned char>(text[0])) - '0' : 10;
  if (d0 <= 9) {
    if (text.size() == 1) return static_cast<int8_t>(d0);
    const unsigned d1 = unsigned(static_cast<unsigned char>(text[1])) - '0';
    if (text.size() == 2 && d1 <= 9) return static_cast<int8_t>(d0 * 10 + d1);
  }
  return readAnyCommandNumber(text);
}

// Number of any other word: the longest leading decimal number (white space,
// sign, digits, optional point and fraction, optional exponent), read with a
// full stop whatever the locale; 0.0 when the text has none.
double readNumber(std::string_view text);

// The words of one motion line already read, as a cutting thread hands them
// to the interpreter: the letters present, the command numbers of the G and M
// words and the numbers of the others, one per letter in slot order. Views
// storage of the caller's.
struct ReadWords {
  static_assert(LineWords::kLetters <= 11, "a letter set fits the count table");
  static constexpr int kG = LineWords::slotOf('g');
  static constexpr int kM = LineWords::slotOf('m');
  // Letters whose word is read as a command number rather than a number.
  static constexpr uint32_t kCommandLetters = (1u << kG) | (1u << kM);

  uint32_t present = 0;
  int8_t g = 0, m = 0;
  const double* numbers = nullptr;

  bool has(char letter) const {
    const int slot = LineWords::slotOf(letter);
    return slot >= 0 && (present & (1u << slot)) != 0;
  }
  // The number of a present letter other than g and m.
  double number(char letter) const {
    const int slot = LineWords::slotOf(letter);
    const uint32_t before = present & ~kCommandLetters & ((1u << slot) - 1);
    return numbers[token_detail::kLetterCounts.of[before]];
  }
  int8_t command(char letter) const { return letter == 'g' ? g : m; }
  // How many numbers the line has.
  int numberCount() const { return token_detail::kLetterCounts.of[present & ~kCommandLetters]; }
};

// Reads a motion line straight into words, numbers as readWords would write
// them, when every word has the usual form: its letter, blanks, then a
// command number of one or two digits (G, M) or a short decimal with an
// optional sign (the rest), then blanks up to the next letter or the end.
// Returns the count of numbers written, or -1, with nothing to rely on
// written, for any other line, which tokenizeLine and readWords then read.
int readUsualLine(std::string_view line, ReadWords& words, double* numbers);

// Reads the words of a cut line as the interpreter would: command numbers of
// G and M into words.g and words.m, the other numbers into numbers (room for
// LineWords::kLetters) in slot order. Returns how many numbers it wrote.
int readWords(const LineWords& cut, ReadWords& words, double* numbers);
