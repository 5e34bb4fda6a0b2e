// The PNG library built in is the release the writer is made for, not
// whatever the system may have installed.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <string>

TEST(LodePng, TheBuiltInReleaseIs20230410) {
  EXPECT_EQ(std::string(LODEPNG_VERSION_STRING), "20230410");
}
