// Cuts a line of standard G-code into words, as the controller's line reader
// does: comments in parentheses and after ';' dropped, blanks anywhere left
// out, letters folded to upper case; '%', '/' and '$' lines told apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One word: an upper-case letter and the number behind it.
struct GrblWord {
  char letter;
  double value;
};

enum class GrblLineKind {
  Empty,      // nothing but blanks and comments
  Words,      // one or more words
  Setting,    // a '$' line; settingNumber is -1 unless it reads $N=V
  Skipped,    // a '%' line or a block-delete '/' line
  Malformed,  // a byte that is no word letter, or a letter without a number
};

// The words of one line. Reused from line to line, so that its storage is
// allocated once per job.
struct GrblLine {
  GrblLineKind kind = GrblLineKind::Empty;
  std::vector<GrblWord> words;
  int32_t settingNumber = -1;
  double settingValue = 0.0;
  const char* problem = nullptr;  // why a line is Malformed
  std::string clean;              // scratch: the line without comments and blanks
};

// Fills line (its words cleared first) from one line of text without its
// line end. A byte-order mark at the start is passed over. Never fails.
void cutGrblLine(std::string_view text, GrblLine& line);

// A line of the usual form, its words sorted as they are cut: at most one G
// word of motion (G0, G1) and one of distance (G90, G91), at most one M word
// of the spindle (M3, M4, M5), and X, Y, Z, F and S at most once each.
struct GrblCommonLine {
  int8_t motion = -1;    // 0 or 1; -1 when the line has none
  int8_t distance = -1;  // 90 or 91; -1 for none
  int8_t spindle = -1;   // 3, 4 or 5; -1 for none
  uint32_t letters = 0;  // a bit slotOf(letter) for each of X, Y, Z, F, S given
  double value[5];       // by slotOf(letter); read only where letters says given
  std::string copy;      // scratch: the line with an end mark

  static constexpr int slotOf(char letter) {
    return letter == 'F' ? 3 : letter == 'S' ? 4 : letter - 'X';
  }
  bool has(char letter) const { return (letters & (1u << slotOf(letter))) != 0; }
  double operator[](char letter) const { return value[slotOf(letter)]; }
};

// Cuts a line of the usual form in one walk over its bytes, with the words
// that cutGrblLine would give. False for any other line (a comment or blank
// line, a setting, words of other kinds or twice, a malformed line): it is
// read by cutGrblLine instead.
bool cutCommonLine(std::string_view text, GrblCommonLine& line);
