// The readings a call chooses from by the dialect option's name: one row
// each, the first the default.
#pragma once

#include <memory>
#include <string_view>

#include "reading.h"

struct ReadingRow {
  const char* name;      // the dialect option's value
  const char* readsFor;  // what it reads, for the tool's help: "jobs written for this system"
  std::unique_ptr<Reading> (*make)(const ReadingSetup& setup);
};

// The reading of that name; the default for a name no row has (the faces
// take only the names listed).
const ReadingRow& readingNamed(std::string_view name);

// The names, in the list's order, null-terminated.
const char* const* readingNames();
// The names as a usage line shows them: "native|grbl".
const char* readingNamesText();
// The tool's help on them: "how motion lines are read: native for ..., grbl for ...".
const char* readingsHelp();
