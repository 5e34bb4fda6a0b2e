/*
 * Keeps the readings in one constant table and derives from it the lookup by name and the lists
 * shown to users, so a new row reaches them all. Each list is built on its first call and kept in
 * a static, which is what lets plain pointers be returned.
 */
#include "reading_list.h"

#include <array>
#include <iterator>
#include <string>

#include "grbl_reading.h"
#include "native_reading.h"

namespace {

// The native reading of jobs written for this system, and the standard one
// of laser firmware.
const ReadingRow kReadings[] = {
    {"native", "jobs written for this system", makeNativeReading},
    {"grbl", "standard G-code as laser firmware runs it", makeGrblReading},
};

}  // namespace

const ReadingRow& readingNamed(std::string_view name) {
  for (const ReadingRow& row : kReadings) {
    if (name == row.name) return row;
  }
  // A name without a row ends here, so the default must stay first.
  return kReadings[0];
}

const char* const* readingNames() {
  static const auto names = [] {
    // One slot beyond the rows stays null and ends the list.
    std::array<const char*, std::size(kReadings) + 1> list{};
    for (size_t i = 0; i < std::size(kReadings); ++i) list[i] = kReadings[i].name;
    return list;
  }();
  return names.data();
}

const char* readingNamesText() {
  static const std::string text = [] {
    std::string t;
    for (const ReadingRow& row : kReadings) t += (t.empty() ? "" : "|") + std::string(row.name);
    return t;
  }();
  return text.c_str();
}

const char* readingsHelp() {
  static const std::string text = [] {
    std::string t = "how motion lines are read: ";
    for (const ReadingRow& row : kReadings) {
      if (&row != kReadings) t += ", ";
      t += std::string(row.name) + " for " + row.readsFor;
    }
    return t;
  }();
  return text.c_str();
}
