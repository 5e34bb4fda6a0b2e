// Taking lines: counting, header echo and failures, and when the white
// picture is made, kept, rebuilt or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gcode_tokenizer.h"
#include "line_intake.h"
#include "native_reading.h"
#include "preview_renderer.h"
#include "time_estimator.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Takes the lines into r in the native reading, timed by the estimate;
// returns the reading's machine state after them.
NativeMachine feed(PreviewRenderer& r, const std::vector<std::string>& lines) {
  // The reading and the timing live for one call, so a second feed on the same renderer starts
  // with a fresh machine. The line count, the config and the picture sit in r and carry over,
  // which the tests that feed twice depend on.
  NativeReading reading;
  EstimateTiming timing;
  reading.timeWith(timing);
  LineIntake intake(r, reading);
  for (const std::string& l : lines) intake.takeLine(l);
  return reading.machine();
}

// Reads imageData without a null check, and a size of 0 gives true without looking at any byte.
// Callers therefore assert that the picture exists first.
bool allBytes255(const PreviewRenderer& r) {
  const uint8_t* p = r.imageData.get();
  for (uint32_t i = 0; i < r.imageDataSize; ++i)
    if (p[i] != 255) return false;
  return true;
}

// Stops at the opening bracket because the two numbers after it differ from case to case.
const std::string kFailPrefix =
    "Error: initImageBuffer() malloc imageData failed [imageWidth, imageHeight] = [";

TEST(LineIntake, CountsEveryLineThatIsNotEmpty) {
  PreviewRenderer r;
  // The three empty strings are not counted, but the single space is: " ", G90, #BITMAP, "
  // #VECTOR" and G1 X5 make 5.
  const NativeMachine m = feed(r, {"", " ", "G90", "", "#BITMAP", " #VECTOR", "G1 X5", ""});
  EXPECT_EQ(r.totalLines, 5);
  EXPECT_TRUE(m.absoluteMode);
  EXPECT_EQ(r.currentX, 5.0);
  // Only the first byte decides: " #VECTOR" is a motion line.
  EXPECT_TRUE(r.config.isBitmapMode);
}

TEST(LineIntake, VerboseEchoesHeaderLinesOnly) {
  {
    PreviewRenderer r;
    r.config.verbose = true;
    CaptureStdout();
    // #BITMAP is the sixth string but is echoed as 5, since the number is the count of non-empty
    // lines so far and the empty one before G1 X2 adds nothing.
    feed(r, {"G90", "G0 X1", "", "G1 X2", "M3 S1", "#BITMAP"});
    EXPECT_EQ(GetCapturedStdout(), "5:#BITMAP\n");
  }
  {
    // The echo comes before anything the header reader prints.
    PreviewRenderer r;
    r.config.verbose = true;
    CaptureStdout();
    feed(r, {"G90", "G0 X1", R"(# {"rm":2})"});
    std::string out = GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves open
    // what is printed after "config: ".
    EXPECT_EQ(out.rfind("3:# {\"rm\":2}\nconfig: \n", 0), 0u) << out;
  }
  {
    PreviewRenderer r;
    CaptureStdout();
    feed(r, {"#BITMAP", R"(# {"rm":2})"});
    EXPECT_EQ(GetCapturedStdout(), "") << "nothing without verbose";
  }
}

// The canvas is the given size plus 10 on each axis, and pixels are canvas times the default
// density of 10: (290 + 10) * 10 = 3000 and (190 + 10) * 10 = 2000. At 4 bytes a pixel that is
// 24000000 bytes.
TEST(LineIntake, HeaderMakesAWhitePictureOfCanvasTimesDensity) {
  PreviewRenderer r;
  feed(r, {R"(# {"size":{"w":290,"h":190}})"});
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 3000);
  EXPECT_EQ(r.imageHeight, 2000);
  EXPECT_EQ(r.imageDataSize, 24000000u);
  EXPECT_TRUE(allBytes255(r));
}

TEST(LineIntake, TypicalJobHeaderGivesItsCanvas) {
  PreviewRenderer r;
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":100,"h":50},"powerFactor":1})"});
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 1100);
  EXPECT_EQ(r.imageHeight, 600);
  EXPECT_EQ(r.imageDataSize, 1100u * 600u * 4u);
  EXPECT_TRUE(allBytes255(r));
}

TEST(LineIntake, SizeBelowOnePixelMakesNoPicture) {
  PreviewRenderer r;
  r.config.density = 0.01;
  // The width is (40 + 10) * 0.01 = 0.5, which becomes 0, while the height is (290 + 10) * 0.01 =
  // 3. With no earlier picture the two dimensions are stored even though no buffer is made.
  feed(r, {R"(# {"size":{"w":40,"h":290}})"});
  EXPECT_EQ(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 0);
  EXPECT_EQ(r.imageHeight, 3);
}

TEST(LineIntake, FailedHeaderLineIsReportedAndMakesNoPicture) {
  PreviewRenderer r;
  CaptureStderr();
  feed(r, {"G90", "G0 X1", R"(# {"size":{"w":20,"h":10},"powerFactor":"x"})"});
  EXPECT_EQ(GetCapturedStderr(),
            "Line 3: # {\"size\":{\"w\":20,\"h\":10},\"powerFactor\":\"x\"}\n"
            "Error: parseConfig() failed: [json.exception.type_error.302] type must be number, "
            "but is string\n");
  // The canvas was set before the fault, but no picture is made on that line.
  EXPECT_EQ(r.config.canvasWidth, 30);
  EXPECT_EQ(r.imageData, nullptr);

  // The next header line that parses makes it.
  CaptureStderr();
  // #VECTOR carries no size, so the picture comes from the 30 by 20 canvas the failed line left in
  // the config: 300 by 200 at density 10. The line count also goes on from 3 to 4.
  feed(r, {"#VECTOR"});
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 300);
  EXPECT_EQ(r.imageHeight, 200);
  EXPECT_EQ(r.totalLines, 4);
}

TEST(LineIntake, ParseErrorText) {
  PreviewRenderer r;
  CaptureStderr();
  // Column 8 is the closing brace counted from the opening one, so the parser's column does not
  // include the "# " in front.
  feed(r, {R"(# {"rm": })"});
  EXPECT_EQ(GetCapturedStderr(),
            "Line 1: # {\"rm\": }\n"
            "Error: parseConfig() failed: [json.exception.parse_error.101] parse error at line 1, "
            "column 8: syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
            "literal\n");
}

TEST(LineIntake, LaterHeaderKeepsThePictureAndItsDrawing) {
  PreviewRenderer r;
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":10,"h":10}})"});
  ASSERT_NE(r.imageData, nullptr);
  ASSERT_EQ(r.imageWidth, 200);
  uint8_t* before = r.imageData.get();
  // Marks the first byte of pixel 10 in the top row, at 4 bytes a pixel. The mark shows a refill
  // with white even if the buffer address stayed the same.
  before[4 * 10] = 7;
  r.config.density = 20;  // a later density does not rebuild either
  // renderSize was already set by the first feed, so this one changes the canvas to 110 but not
  // the picture, which stays 200 pixels wide. #BITMAP then gives a further header line the chance
  // to rebuild.
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":100,"h":10}})", "#BITMAP"});
  EXPECT_EQ(r.config.canvasWidth, 110);
  EXPECT_EQ(r.imageData.get(), before);
  EXPECT_EQ(r.imageData.get()[4 * 10], 7);
  EXPECT_EQ(r.imageWidth, 200);
  EXPECT_EQ(r.imageHeight, 200);
  EXPECT_EQ(r.imageDataSize, 200u * 200u * 4u);
}

TEST(LineIntake, FirstRenderSizeRebuildsAPictureMadeFromSize) {
  PreviewRenderer r;
  feed(r, {R"(# {"size":{"w":10,"h":10}})"});
  ASSERT_NE(r.imageData, nullptr);
  ASSERT_EQ(r.imageWidth, 200);
  r.imageData.get()[0] = 7;
  // Here renderSize goes from unset to set while a picture made from size exists, and that change
  // is what triggers the rebuild: (30 + 10) * 10 = 400 wide.
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":30,"h":10}})"});
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 400);
  EXPECT_EQ(r.imageHeight, 200);
  EXPECT_EQ(r.imageDataSize, 400u * 200u * 4u);
  EXPECT_TRUE(allBytes255(r)) << "a rebuild starts from white";
}

TEST(LineIntake, WhenThePictureIsBuilt) {
  struct Case {
    // setBefore is whether renderSize was set before the header line, setNow whether it is set
    // after it. A picture is built when there is none, or when the flag goes from false to true.
    bool setBefore, setNow, hadPicture;
    bool rebuilt;
  } cases[] = {
      {false, true, true, true},   {true, true, true, false}, {false, false, true, false},
      {false, false, false, true}, {true, true, false, true},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    r.config.canvasWidth = 20;
    r.config.canvasHeight = 10;
    r.config.renderSizeSet = c.setNow;
    uint8_t* old = nullptr;
    if (c.hadPicture) {
      old = static_cast<uint8_t*>(std::malloc(16));
      std::memset(old, 0, 16);
      // The renderer owns the block from here on, so old is kept for comparing addresses and must
      // not be freed by the test. Its 16 bytes are 2 by 2 pixels of 4 bytes, zeroed so that they
      // differ from white.
      r.imageData.reset(old);
      r.imageWidth = 2;
      r.imageHeight = 2;
      r.imageDataSize = 16;
    }
    initImageBuffer(r, c.setBefore);
    std::string label = "before " + std::to_string(c.setBefore) + " now " +
                        std::to_string(c.setNow) + " picture " + std::to_string(c.hadPicture);
    if (c.rebuilt) {
      EXPECT_EQ(r.imageWidth, 200) << label;
      EXPECT_EQ(r.imageHeight, 100) << label;
      ASSERT_NE(r.imageData, nullptr) << label;
      EXPECT_TRUE(allBytes255(r)) << label;
    } else {
      // Compares addresses without reading through old, and the small 2 by 2 size must survive
      // along with the buffer.
      EXPECT_EQ(r.imageData.get(), old) << label;
      EXPECT_EQ(r.imageWidth, 2) << label;
      EXPECT_EQ(r.imageDataSize, 16u) << label;
    }
  }
}

TEST(LineIntake, MotionBeforeTheFirstHeaderIsFollowedButNotDrawn) {
  PreviewRenderer r;
  r.config.drawPointMode = 2;
  r.config.powerFactor = 1;
  // G1 reaches X10 and G25 then ends at X3, so the position is 3 while the right bound stays at
  // 10. The header comes last, and the moves before it are not drawn into the new picture
  // afterwards.
  feed(r, {"G90", "G1 X10 Y10 S500", "G25 X3 Y3", R"(# {"size":{"w":20,"h":20}})"});
  EXPECT_EQ(r.currentX, 3.0);
  EXPECT_EQ(r.bounds.right, 10.0);
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_TRUE(allBytes255(r));
}

// The printed numbers are canvas times density, for example (-100 + 10) * 10 = -900. For 32768 by
// 32768 pixels the byte count is 32768 * 32768 * 4 = 2^32, one more than 32 bits can hold.
TEST(LineIntake, RefusedSizesMakeNoPicture) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* header;
    double density;
    const char* values;  // the exact rest of the error line, or null when not pinned
  } cases[] = {
      {R"(# {"size":{"w":-100,"h":190}})", 10, "-900, 2000]\n"},
      {R"(# {"size":{"w":290,"h":-20}})", 10, "3000, -100]\n"},
      {R"(# {"size":{"w":290,"h":190}})", -1, "-300, -200]\n"},
      // Fits in 32 bits each, but not the byte count.
      {R"(# {"size":{"w":290,"h":190}})", 1e6, "300000000, 200000000]\n"},
      {R"(# {"size":{"w":32758,"h":32758}})", 1, "32768, 32768]\n"},
      // Beyond the 32-bit range, not finite.
      {R"(# {"size":{"w":290,"h":190}})", 1e9, nullptr},
      {R"(# {"size":{"w":290,"h":190}})", inf, nullptr},
      {R"(# {"size":{"w":290,"h":190}})", -inf, nullptr},
      {R"(# {"size":{"w":290,"h":190}})", std::nan(""), nullptr},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    r.config.density = c.density;
    CaptureStderr();
    feed(r, {c.header});
    std::string err = GetCapturedStderr();
    std::string label = std::string(c.header) + " at density " + std::to_string(c.density);
    EXPECT_EQ(r.imageData, nullptr) << label;
    // Has to be an ASSERT: the checks below cut the prefix off with substr, which throws on a
    // shorter text, and call back(), which is undefined on an empty one.
    ASSERT_EQ(err.rfind(kFailPrefix, 0), 0u) << label << " gave: " << err;
    if (c.values != nullptr) {
      EXPECT_EQ(err.substr(kFailPrefix.size()), c.values) << label;
    } else {
      EXPECT_EQ(err.back(), '\n') << label;
      // One line feed in all means the refusal is a single line, without the "Line N:" line that a
      // failed parse prints first.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << label;
    }
  }
}

TEST(LineIntake, RefusedSizeKeepsTheExistingPictureAndItsSize) {
  PreviewRenderer r;
  feed(r, {R"(# {"size":{"w":10,"h":10}})"});
  ASSERT_NE(r.imageData, nullptr);
  uint8_t* before = r.imageData.get();
  before[0] = 7;
  // The first renderSize asks for a rebuild, 1e10 pixels wide.
  CaptureStderr();
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":1e9,"h":10}})"});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind(kFailPrefix, 0), 0u) << err;
  // A refused rebuild must leave buffer, width, height and byte count as they were, since the four
  // describe one picture and have to agree.
  EXPECT_EQ(r.imageData.get(), before);
  EXPECT_EQ(r.imageData.get()[0], 7);
  EXPECT_EQ(r.imageWidth, 200);
  EXPECT_EQ(r.imageHeight, 200);
  EXPECT_EQ(r.imageDataSize, 200u * 200u * 4u);
}

TEST(LineIntake, ZeroSizeKeepsTheExistingPictureAndItsSize) {
  PreviewRenderer r;
  feed(r, {R"(# {"size":{"w":10,"h":10}})"});
  ASSERT_NE(r.imageData, nullptr);
  uint8_t* before = r.imageData.get();
  // The new size would be (10 + 10) * 0.001 = 0.02, which becomes 0 on both axes. Unlike a
  // negative or oversized picture this prints no error, and the old picture and its dimensions
  // stay.
  r.config.density = 0.001;
  CaptureStderr();
  feed(r, {R"(# {"renderSize":{"x":0,"y":0,"w":10,"h":10}})"});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(r.imageData.get(), before);
  EXPECT_EQ(r.imageWidth, 200);
  EXPECT_EQ(r.imageHeight, 200);
}

TEST(LineIntake, LaterHeaderTriesAgainAfterARefusal) {
  PreviewRenderer r;
  r.config.density = -1;
  CaptureStderr();
  feed(r, {R"(# {"size":{"w":10,"h":10}})"});
  // Ends the capture and discards the refusal message, whose text is covered by the refused sizes
  // above.
  GetCapturedStderr();
  ASSERT_EQ(r.imageData, nullptr);
  r.config.density = 10;
  // No size and no renderSize here: having no picture is enough for a header line to try again,
  // with the 20 by 20 canvas kept from the refused one.
  feed(r, {"#BITMAP"});
  ASSERT_NE(r.imageData, nullptr);
  EXPECT_EQ(r.imageWidth, 200);
  EXPECT_EQ(r.imageHeight, 200);
}

}  // namespace
