// Replays the fuzz inputs that once failed (fuzz/regressions/): each must end
// (an endless one fails by ctest's time limit) with a result that holds
// together. Under the sanitizers
// (scripts/sanitize.sh) the same replay also catches memory errors, leaks
// and undefined behaviour again.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_input.h"
#include "render_run.h"
#include "test_support.h"

namespace {

std::vector<std::string> regressionInputs() {
  const std::string dir = std::string(PROJECT_ROOT) + "/fuzz/regressions";
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.' || name.find("README") != std::string::npos) continue;
      files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzRegressions, EveryInputEndsWithAConsistentResult) {
  const std::vector<std::string> files = regressionInputs();
  if (files.empty()) GTEST_SKIP() << "no inputs in fuzz/regressions";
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

    // An input that never ends fails by the test's time limit, with its name.
    const RenderResult result = renderJob(o);
    EXPECT_NE(result.outcome, RenderOutcome::InputNotFound);
    const bool wantPicture = result.outcome == RenderOutcome::Success && !o.fastDetectBounds;
    EXPECT_EQ(wantPicture, png.size() > 8);
    EXPECT_FALSE(test_support::fileExists(o.output));
  }
}

}  // namespace
