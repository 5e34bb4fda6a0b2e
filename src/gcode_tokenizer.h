// Cuts a motion line into words: one of the letters f g m r s t u v x y z
// followed by the text up to the next such letter. Also the two readings of a
// word's text: the command number of G and M words and the number of the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The words of one motion line: at most one text per word letter, the text
// after the letter's last occurrence. Reused from line to line so that its
// storage is allocated once per job.
class LineWords {
 public:
  static constexpr int kLetters = 11;

  // Slot of a lower-case word letter, or -1 for any other byte.
  static int slotOf(char letter);

  bool has(char letter) const { return (present_ & (1u << slotOf(letter))) != 0; }
  std::string_view text(char letter) const;
  bool empty() const { return present_ == 0; }
  void clear() { present_ = 0; }

 private:
  friend void tokenizeLine(std::string_view line, LineWords& words);
  uint32_t present_ = 0;
  uint32_t start_[kLetters] = {};
  uint32_t length_[kLetters] = {};
  std::string text_;  // the texts of the line, one after another
};

// Fills words (cleared first) from a motion line. Never fails.
void tokenizeLine(std::string_view line, LineWords& words);

// Number of a G or M word: leading white space, an optional sign and decimal
// digits, kept to the low 8 bits as a signed number; no digits give 0.
int8_t readCommandNumber(std::string_view text);

// Number of any other word: the longest leading decimal number (white space,
// sign, digits, optional point and fraction, optional exponent), read with a
// full stop whatever the locale; 0.0 when the text has none.
double readNumber(std::string_view text);
