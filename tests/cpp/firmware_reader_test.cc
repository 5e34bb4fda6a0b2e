// The firmware-time tool's line reader held to the firmware and to the
// standard reading: the lines each refuses, line by line and on every real
// job of the shared corpus (../shared/corpus, read where it lies), and the
// firmware's measured times and full stops on the jobs it takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_reader.h"
#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

const std::string kShared = std::string(PROJECT_ROOT) + "/../shared/corpus/";

// The standard reading of a job file, timed as the firmware runs it, the
// picture kept in memory.
RenderResult readStandard(const std::string& path) {
  std::vector<uint8_t> png;
  RenderOptions o;
  o.input = path;
  o.output = "unused.png";
  o.pngMemory = &png;
  o.dialect = "grbl";
  o.timing = TimingChoice::Firmware;
  o.density = 1;
  o.header = R"({"renderSize":{"x":-1000,"y":-1000,"w":3000,"h":3000}})";
  return test_support::quietRun(o);
}

// One row of the corpus's table of the firmware's own figures.
struct Measured {
  std::string file;
  double seconds = 0;
  long long rejected = 0, stops = 0;
};

std::vector<Measured> measuredJobs() {
  std::vector<Measured> jobs;
  std::ifstream table(kShared + "firmware-times.tsv");
  std::string row;
  while (std::getline(table, row)) {
    if (row.empty() || row[0] == '#' || row.rfind("file\t", 0) == 0) continue;
    std::istringstream fields(row);
    Measured m;
    long long lines = 0;
    fields >> m.file >> m.seconds >> lines >> m.rejected >> m.stops;
    jobs.push_back(m);
  }
  return jobs;
}

bool haveCorpus() {
  struct stat st;
  return stat((kShared + "firmware-times.tsv").c_str(), &st) == 0;
}

TEST(FirmwareReader, RefusesLinesAsTheFirmwareDoesAndTheStandardReadingMostly) {
  struct Case {
    std::vector<std::string> lines;
    int firmware;  // lines the firmware's reader refuses
    int standard;  // lines the standard reading passes over
  };
  const std::string longLine = "G1 X1." + std::string(80, '0') + " F600";
  const Case cases[] = {
      // Refused by both.
      {{"G1 X10"}, 1, 1},                // no feed yet
      {{"G1 X10 F600", "G4 S3"}, 1, 1},  // a dwell without P
      {{"T1 M6"}, 1, 1},                 // a tool change
      {{"G64"}, 1, 1},                   // no such mode
      {{"G1 X1 X2 F600"}, 1, 1},         // a word twice
      {{"G1 X10 F-600"}, 1, 1},          // a negative feed
      {{"G1 F600", "G2 X10 Y0"}, 1, 1},  // an arc without a centre
      {{"G1 Z-.-2 F600"}, 1, 1},         // a letter without a number
      {{"G92 E0"}, 1, 1},                // an offset without axis words
      {{"M104 S200"}, 1, 1},             // a heater
      // Taken by both.
      {{"$110=5000", "G0 X10", "$$"}, 0, 0},
      {{"G21 G90 (mm) ; absolute", "g1 x10 f600 s500", "/G0 X0"}, 0, 0},
      // Taken by the standard reading alone: a program's '%' marks, the
      // fan's M106/M107 (the laser on some boards), this system's '#' header
      // lines, an extruder's E and a rotary axis's A words, and a line past
      // the firmware's 79 bytes.
      {{"%", "G1 X10 F600", "%"}, 2, 0},
      {{"M106 P0 S250", "G1 X10 F600", "M107"}, 2, 0},
      {{"# a note", "G1 X10 F600"}, 1, 0},
      {{"G1 X10 E0.5 F600"}, 1, 0},
      {{"G1 A10 F600"}, 1, 0},
      {{longLine}, 1, 0},
  };
  test_support::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::string text;
    for (const std::string& l : c.lines) text += l + "\n";
    EXPECT_EQ(firmwareTimeText(text, MachineSettings()).rejected, c.firmware);
    test_support::writeFile(dir.file("job.nc"), text);
    EXPECT_EQ(readStandard(dir.file("job.nc")).warnings, c.standard);
  }
}

TEST(FirmwareReader, RealJobsAsTheFirmwareTakesThem) {
  if (!haveCorpus()) GTEST_SKIP() << "no shared corpus beside the project";
  int timed = 0;
  const std::vector<Measured> jobs = measuredJobs();
  for (const Measured& m : jobs) {
    SCOPED_TRACE(m.file);
    const FirmwareJobTime t = firmwareTimeJob(kShared + "real/" + m.file, MachineSettings());
    ASSERT_TRUE(t.opened);
    EXPECT_EQ(t.rejected, m.rejected);
    if (m.rejected > 5) continue;  // not a laser job for this firmware
    EXPECT_NEAR(t.time.seconds, m.seconds, m.seconds * 0.005);
    EXPECT_EQ(t.time.fullStops, m.stops);
    ++timed;
  }
  EXPECT_EQ(jobs.size(), 39u);
  EXPECT_EQ(timed, 34);
}

// On the jobs of the corpus the standard reading passes over the lines the
// firmware refuses, and times the rest as it does: the same full stops, and
// times apart only by its numbers read in double precision where the
// firmware reads single (at most 0.001%). These seven it reads otherwise:
// - gcodetools-clock-arcs, gcodetools-mandala-arcs, sketchucam-arcs-r-words:
//   a '%' line at each end, a program mark the reading takes;
// - img2gcode-m106-pwm: 190 M106 lines, the fan output that drives the laser
//   there; both refuse G1 without a feed and G4 without P;
// - lfi-rig-hash-comments: 8 notes starting with '#', header lines to the
//   reading; both refuse M6;
// - slic3r-3d-print-foreign: a 3D print, whose E words and M106/M107 the
//   reading takes, and whose moves it then times;
// - vectric-rotary-raster-a-axis: 4163 moves with A (rotary axis) words,
//   which the reading takes and times by their X, Y and Z words.
TEST(FirmwareReader, TheStandardReadingRefusesWhatTheFirmwareRefuses) {
  if (!haveCorpus()) GTEST_SKIP() << "no shared corpus beside the project";
  struct Apart {
    const char* file;
    int firmware, standard;
  };
  const Apart apart[] = {
      {"gcodetools-clock-arcs-crlf.ngc", 2, 0},
      {"gcodetools-mandala-arcs.gcode", 2, 0},
      {"img2gcode-m106-pwm.gcode", 192, 2},
      {"lfi-rig-hash-comments.gcode", 9, 1},
      {"sketchucam-arcs-r-words.gcode", 2, 0},
      {"slic3r-3d-print-foreign.gcode", 17549, 201},
      {"vectric-rotary-raster-a-axis.gcode", 4163, 0},
  };
  int agreed = 0, differed = 0;
  for (const Measured& m : measuredJobs()) {
    SCOPED_TRACE(m.file);
    const std::string path = kShared + "real/" + m.file;
    const FirmwareJobTime firmware = firmwareTimeJob(path, MachineSettings());
    const RenderResult standard = readStandard(path);
    ASSERT_EQ(standard.outcome, RenderOutcome::Success);
    const Apart* known = nullptr;
    for (const Apart& a : apart) {
      if (m.file == a.file) known = &a;
    }
    if (known) {
      EXPECT_EQ(firmware.rejected, known->firmware);
      EXPECT_EQ(standard.warnings, known->standard);
      ++differed;
      continue;
    }
    EXPECT_EQ(standard.warnings, firmware.rejected);
    EXPECT_EQ(standard.fullStops, firmware.time.fullStops);
    EXPECT_NEAR(standard.totalTime, firmware.time.seconds, firmware.time.seconds * 1e-5);
    ++agreed;
  }
  EXPECT_EQ(agreed, 32);
  EXPECT_EQ(differed, 7);
}

}  // namespace
