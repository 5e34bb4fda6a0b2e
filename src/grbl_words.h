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
