// The standard reading timed as the firmware runs a job: the firmware's own
// figures for one-line jobs, its settings from options, header and job lines,
// and every real job of the shared corpus (../shared/corpus, read where it
// lies) against the time and full stops the firmware itself takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "render_run.h"
#include "run_support.h"
#include "test_support.h"

namespace {

const std::string kShared = std::string(PROJECT_ROOT) + "/../shared/corpus/";

struct Timed {
  RenderResult result;
  nlohmann::ordered_json json;
  std::string errors;
};

// A whole call on a job file, the picture kept in memory.
Timed timeFile(
    const std::string& path, TimingChoice timing, const std::string& machine = "",
    const std::string& header = R"({"renderSize":{"x":-200,"y":-200,"w":400,"h":400}})") {
  std::vector<uint8_t> png;
  RenderOptions o;
  o.input = path;
  o.output = "unused.png";
  o.pngMemory = &png;
  o.dialect = "grbl";
  o.timing = timing;
  o.machine = machine;
  o.density = 1;
  o.header = header;
  const test_support::CapturedRun run = test_support::runCaptured(o);
  Timed t;
  t.result = run.result;
  t.errors = run.err;
  t.json = resultJson(o, t.result);
  return t;
}

Timed timeLines(const std::vector<std::string>& lines, TimingChoice timing = TimingChoice::Firmware,
                const std::string& machine = "") {
  test_support::ScratchDir dir;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  test_support::writeFile(dir.file("job.nc"), text);
  return timeFile(dir.file("job.nc"), timing, machine);
}

TEST(FirmwareTiming, OneLineJobsTakeTheFirmwaresTime) {
  struct Case {
    std::vector<std::string> lines;
    double seconds;  // the firmware's own figure, from rest with its defaults
  };
  const Case cases[] = {
      {{"G1 X100 F6000"}, 1.1010},
      {{"G1 X100 F6000", "Y100", "X0", "Y0"}, 4.3700},
      {{"G2 X100 Y0 I50 J0 F6000"}, 1.6722},
      {{"G2 X0 Y0 I50 J0 F6000"}, 3.2443},
      {{"G0 X100"}, 0.7675},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    const Timed t = timeLines(c.lines);
    ASSERT_EQ(t.result.outcome, RenderOutcome::Success);
    // The firmware's steps run a 16 MHz tick long each: its figures lie up
    // to 0.11% above the model's.
    EXPECT_NEAR(t.result.totalTime, c.seconds, c.seconds * 0.0012);
    EXPECT_EQ(t.json["fullStops"], 1);
    // The result ends with the count of full stops, after the warnings.
    EXPECT_EQ(t.json.back(), t.json["fullStops"]);
    EXPECT_EQ(t.json["warnings"], 0);
    // The default timing gives no full stops.
    EXPECT_FALSE(timeLines(c.lines, TimingChoice::Estimate).json.contains("fullStops"));
  }
}

TEST(FirmwareTiming, SettingsFromOptionHeaderAndJobLines) {
  const double standard = timeLines({"G0 X100"}).result.totalTime;
  const double slower = timeLines({"$110=5000", "G0 X100"}).result.totalTime;
  EXPECT_GT(slower, standard + 0.3);
  // The same setting as `$n=v` text, as a JSON object, or a header's key.
  EXPECT_EQ(timeLines({"G0 X100"}, TimingChoice::Firmware, "$110=5000").result.totalTime, slower);
  EXPECT_EQ(timeLines({"G0 X100"}, TimingChoice::Firmware, R"({"$110":5000})").result.totalTime,
            slower);
  EXPECT_EQ(timeLines({"G0 X100"}, TimingChoice::Firmware, R"({"110":"5000"})").result.totalTime,
            slower);
  EXPECT_EQ(timeLines({R"(# {"machine":{"$110":5000}})", "G0 X100"}).result.totalTime, slower);
  // A bad item is reported and the firmware's defaults kept.
  const Timed bad = timeLines({"G0 X100"}, TimingChoice::Firmware, "$110=5000,$999=1");
  EXPECT_EQ(bad.result.totalTime, standard);
  EXPECT_NE(bad.errors.find("machine option not taken, $999=1"), std::string::npos);

  // A setting while the machine moves is refused, as the firmware refuses it.
  // Motion starts once the planner's buffer is full (the sender keeps it so).
  std::vector<std::string> moves;
  for (int i = 1; i <= 20; ++i) moves.push_back("G0 X" + std::to_string(i * 5));
  std::vector<std::string> thenSetting = moves;
  thenSetting.push_back("$110=5000");
  thenSetting.push_back("G0 X0");
  const Timed moving = timeLines(thenSetting);
  EXPECT_EQ(moving.result.warnings, 1);
  std::vector<std::string> back = moves;
  back.push_back("G0 X0");
  EXPECT_EQ(moving.result.totalTime, timeLines(back).result.totalTime);
  EXPECT_NE(moving.errors.find("line 21 passed over, a setting while the machine moves"),
            std::string::npos);
  // After a full stop it is taken.
  thenSetting.insert(thenSetting.begin() + 20, "G4 P0");
  EXPECT_EQ(timeLines(thenSetting).result.warnings, 0);
}

TEST(FirmwareTiming, FullStopsAndTheirIdleDelay) {
  struct Case {
    std::vector<std::string> lines;
    int stops;
  };
  const Case cases[] = {
      // In laser mode a new S on a move rides along; on a line of its own, or
      // a spindle change, motion comes to rest.
      {{"M3 S100", "G1 X10 F3000", "X20 S500", "X30 S900"}, 1},
      {{"M3 S100", "G1 X10 F3000", "S500", "X20"}, 2},
      {{"M3 S100", "G1 X10 F3000", "M5", "G0 X0", "M3", "G1 X10"}, 3},
      // A dwell waits for rest; a program end too.
      {{"G1 X10 F3000", "G4 P0.5", "X20", "M2", "G1 X30 F3000"}, 3},
      // Under M3 a move of no whole step stops motion.
      {{"M3 S100", "G1 X10 F3000", "X10.001", "X20"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[2]);
    const Timed t = timeLines(c.lines);
    EXPECT_EQ(t.json["fullStops"], c.stops);
    EXPECT_EQ(t.result.warnings, 0);
  }
  // Each rest that motion follows costs $1 (25 ms); 255 keeps the motors on.
  const std::vector<std::string> stop = {"G1 X10 F3000", "G4 P0", "X20"};
  EXPECT_NEAR(timeLines(stop).result.totalTime -
                  timeLines(stop, TimingChoice::Firmware, "$1=255").result.totalTime,
              0.025, 1e-9);
  // The dwell counts in whole 50 ms steps.
  const double noDwell = timeLines(stop).result.totalTime;
  EXPECT_NEAR(timeLines({"G1 X10 F3000", "G4 P0.51", "X20"}).result.totalTime - noDwell, 0.55,
              1e-6);
}

// Jobs that once kept the planner cutting segments for ever: each ends (ctest's
// time limit catches a hang) with a finite time and the warning naming why.
TEST(FirmwareTiming, JobsBeyondTheFirmwaresReachEndWithAWarning) {
  struct Case {
    std::vector<std::string> lines;
    std::string machine;
    const char* warning;
  };
  const Case cases[] = {
      {{"G1 X100 F1000"}, "$120=0", "machine option not taken, $120=0: an acceleration of 0"},
      {{"$120=0", "G1 X100 F1000"}, "", "line 1 passed over, an acceleration of 0: $120=0"},
      {{"$122=0", "G1 Z100 F1000"}, "", "line 1 passed over, an acceleration of 0"},
      {{"$100=0", "G1 X10 Y10 F1000"}, "", "line 1 passed over, no steps per mm"},
      {{"G0 X1", "G1 X5000 F1"},
       "",
       "Warning: line 2, a move beyond the firmware's precision: its 10 ms segment is below the "
       "last bit of the distance left"},
      {{"G1 Z5000 F1"}, "", "line 1, a move beyond the firmware's precision: its 10 ms"},
      {{"G1 X10000000 F10000"},
       "",
       "line 1, a move beyond the firmware's precision: a segment its float step count"},
      {{"G1 X300000 F100"}, "", "line 1, a move beyond the firmware's precision: its float"},
      {{"G1 F10000", "G2 X0 Y0 I100000000 J0", "M2"}, "", nullptr},
      {{"G1 F100", "G2 X0 Y0 I100000000 J0", "M2"}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const Timed t = timeLines(c.lines, TimingChoice::Firmware, c.machine);
    ASSERT_EQ(t.result.outcome, RenderOutcome::Success);
    EXPECT_TRUE(std::isfinite(t.result.totalTime));
    EXPECT_GT(t.result.totalTime, 0);
    if (c.warning) {
      EXPECT_NE(t.errors.find(c.warning), std::string::npos) << t.errors;
      EXPECT_EQ(test_support::countOf(t.errors, "Warning"), 1) << t.errors;
    }
    // A refused line is counted as passed over; a move beyond the
    // firmware's precision is timed, and is not.
    const bool passedOver = c.warning &&
                            std::string(c.warning).find("passed over") != std::string::npos;
    EXPECT_EQ(t.result.warnings, passedOver ? 1 : 0) << t.errors;
  }
  // The long moves' times follow their distance over their feed, where the
  // float arithmetic once gave 50 s and 12,117 s.
  EXPECT_NEAR(timeLines({"G1 X10000000 F10000"}).result.totalTime, 60000, 60);
  EXPECT_GT(timeLines({"G1 X300000 F100"}).result.totalTime,
            timeLines({"G1 X200000 F100"}).result.totalTime);
}

TEST(FirmwareTiming, TheNativeReadingKeepsItsEstimate) {
  test_support::ScratchDir dir;
  test_support::writeFile(dir.file("job.nc"),
                          "# {\"renderSize\":{\"x\":0,\"y\":0,\"w\":20,\"h\":20}}\nG1 X10 Y10 F600 "
                          "S500\nG1 X0 Y10\n");
  std::vector<uint8_t> png;
  RenderOptions o;
  o.input = dir.file("job.nc");
  o.output = "unused.png";
  o.pngMemory = &png;
  const RenderResult estimate = test_support::quietRun(o);
  o.timing = TimingChoice::Firmware;
  const test_support::CapturedRun run = test_support::runCaptured(o);
  const RenderResult& firmware = run.result;
  const std::string& errors = run.err;
  EXPECT_EQ(firmware.totalTime, estimate.totalTime);
  EXPECT_FALSE(resultJson(o, firmware).contains("fullStops"));
  EXPECT_NE(errors.find("timing 'firmware' is a timing of the 'grbl' dialect"), std::string::npos);
}

TEST(FirmwareTiming, RealJobsTakeTheFirmwaresTimeAndFullStops) {
  struct stat st;
  if (stat((kShared + "firmware-times.tsv").c_str(), &st) != 0) {
    GTEST_SKIP() << "no shared corpus beside the project";
  }
  std::ifstream table(kShared + "firmware-times.tsv");
  std::string row;
  int jobs = 0;
  while (std::getline(table, row)) {
    if (row.empty() || row[0] == '#' || row.rfind("file\t", 0) == 0) continue;
    std::istringstream fields(row);
    std::string file;
    double seconds = 0;
    long long lines = 0, rejected = 0, stops = 0;
    fields >> file >> seconds >> lines >> rejected >> stops;
    if (rejected > 5) continue;  // not a laser job for this firmware
    SCOPED_TRACE(file);
    const Timed t = timeFile(kShared + "real/" + file, TimingChoice::Firmware, "",
                             R"({"renderSize":{"x":-1000,"y":-1000,"w":3000,"h":3000}})");
    ASSERT_EQ(t.result.outcome, RenderOutcome::Success);
    EXPECT_NEAR(t.result.totalTime, seconds, seconds * 0.005);
    EXPECT_EQ(t.result.fullStops, stops);
    ++jobs;
  }
  EXPECT_EQ(jobs, 34);
}

}  // namespace
