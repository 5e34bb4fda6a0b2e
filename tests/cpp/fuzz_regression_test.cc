// Replays the fuzz inputs that once failed (fuzz/regressions/, and for the
// other targets fuzz/regressions/TARGET/ beside the hand-made seeds of their
// corpora): each must end with a result that holds together, through the
// same checks the fuzz targets make. A hang fails on ctest's time limit.
// Under the sanitizers (scripts/sanitize.sh) the same replay also catches
// memory errors, leaks and undefined behaviour again.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_checks.h"
#include "../../fuzz/fuzz_input.h"
#include "render_run.h"
#include "test_support.h"

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files of dir whose names start with prefix, READMEs and folders left out.
std::vector<std::string> inputsIn(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.' || name.find("README") != std::string::npos) continue;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string path = dir + "/" + name;
      if (isFile(path)) files.push_back(path);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What a target's replay reads: its regression inputs and its hand-made seeds.
std::vector<std::string> targetInputs(const std::string& target) {
  const std::string root = std::string(PROJECT_ROOT) + "/fuzz/";
  std::vector<std::string> files = inputsIn(root + "regressions/" + target);
  for (const std::string& f : inputsIn(root + "corpus-" + target, "seed-")) files.push_back(f);
  return files;
}

void writeJob(const std::string& path, std::string_view bytes) {
  test_support::writeFile(path, std::string(bytes));
}

TEST(FuzzRegressions, EveryRenderInputEndsWithAConsistentResult) {
  const std::vector<std::string> files = inputsIn(std::string(PROJECT_ROOT) + "/fuzz/regressions");
  ASSERT_FALSE(files.empty());
  test_support::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string bytes = test_support::readFile(file);
    RenderOptions o;
    std::string_view job;
    ASSERT_TRUE(fuzz_input::decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), o,
                                   job));
    o.input = dir.file("job");
    o.output = dir.file("unused.png");
    test_support::writeFile(o.input, std::string(job));
    std::vector<uint8_t> png;
    o.pngMemory = &png;

    const RenderResult result = renderJob(o);
    EXPECT_NE(result.outcome, RenderOutcome::InputNotFound);
    const bool wantPicture = result.outcome == RenderOutcome::Success && !o.fastDetectBounds;
    EXPECT_EQ(wantPicture, png.size() > 8);
    EXPECT_FALSE(test_support::fileExists(o.output));
  }
}

// The standard reading, the planner and the reader on several threads, each
// input through its target's own check.
TEST(FuzzRegressions, EveryInputOfTheOtherTargetsPassesItsCheck) {
  test_support::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fuzz_checks::JobFile job{dir.file("job"), writeJob};
  struct Target {
    const char* name;
    std::string (*check)(const uint8_t*, size_t, const fuzz_checks::JobFile&);
  };
  const Target targets[] = {
      {"standard", fuzz_checks::checkStandard},
      {"planner", [](const uint8_t* d, size_t n,
                     const fuzz_checks::JobFile&) { return fuzz_checks::checkPlanner(d, n); }},
      {"parallel", fuzz_checks::checkParallel},
  };
  for (const Target& t : targets) {
    const std::vector<std::string> files = targetInputs(t.name);
    EXPECT_FALSE(files.empty()) << t.name << ": no inputs";
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::string bytes = test_support::readFile(file);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const std::string why =
          t.check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), job);
      testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(why, "");
    }
  }
}

}  // namespace
