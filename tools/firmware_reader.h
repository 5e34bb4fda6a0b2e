// The firmware's line reader: a job read as laser firmware of the usual 8-bit
// kind reads it (its line intake, numbers in single precision, modal checks,
// the lines it refuses), every move handed to the motion planner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "motion_planner.h"

// One call the reader made of the planner, kept to replay it.
struct PlannerCall {
  enum Kind : uint8_t { kLine, kPause, kSync } kind;
  MoveKind move;
  double target[3];
  double feed;  // mm/min; a dwell's seconds
};

// A job's running time as the firmware takes it, and the lines it refused.
struct FirmwareJobTime {
  PlannedTime time;
  int rejected = 0;
  int64_t lines = 0;  // a CR and an LF each end a line, as the firmware sees them
  bool opened = false;
};

// The whole file at path as bytes; false when it cannot be opened.
bool readJobText(const std::string& path, std::string& text);

// Reads the text of a job as the firmware does and times it, recording each
// call made of the planner when record is given.
FirmwareJobTime firmwareTimeText(const std::string& text, const MachineSettings& settings,
                                 std::vector<PlannerCall>* record = nullptr);

// The same for the job file at path; opened is false when it cannot be read.
FirmwareJobTime firmwareTimeJob(const std::string& path, const MachineSettings& settings);
