// Header lines: plain markers and the JSON settings object, with the JSON
// library's own error texts and what stays set after a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "job_header.h"
#include "preview_renderer.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// An exception from parseConfig passes through to the test body, where GoogleTest counts it as a
// failure. A bare call therefore also asserts that the line parses; lines expected to raise go
// through failureOf.
void apply(PreviewRenderer& r, const std::string& line) { parseConfig(r, r.config, line); }

// The text of the exception a header line raises, or "" when it raises none.
std::string failureOf(PreviewRenderer& r, const std::string& line) {
  // The renderer comes in by reference and is not restored after a fault, so the caller can look
  // at what the line had already set before it raised.
  try {
    apply(r, line);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The rows together pin the order of the tests: BITMAP, VECTOR, breakPointStart, breakPointEnd,
// and the first match ends the search. In "#VECTOR BITMAP" the word BITMAP wins, so bitmap mode
// goes on and dot timing, which VECTOR would have cleared, stays on. r7 has no column for its
// value before the line; it is false in a new renderer.
TEST(HeaderMarkers, FlagsSetAndCleared) {
  struct Case {
    const char* line;
    bool bitmap0, dotTiming0, white0;   // before
    bool r7, bitmap, dotTiming, white;  // after
  } cases[] = {
      {"#BITMAP", 0, 0, 0, 0, 1, 0, 0},
      {"#VECTOR", 1, 1, 0, 0, 0, 0, 0},
      {"#breakPointStart", 0, 0, 0, 0, 0, 0, 1},
      {"#breakPointEnd", 0, 0, 1, 0, 0, 0, 0},
      // The order of the tests decides, not the position in the line.
      {"#BITMAP VECTOR", 0, 1, 0, 0, 1, 1, 0},
      {"#VECTOR BITMAP", 0, 1, 0, 0, 1, 1, 0},
      {"#VECTOR breakPointStart", 1, 0, 0, 0, 0, 0, 0},
      {"#breakPointEnd breakPointStart", 0, 0, 0, 0, 0, 0, 1},
      // "R7 " is tested on its own, on every marker line.
      {"#R7 VECTOR", 1, 1, 0, 1, 0, 0, 0},
      {"#R7 BITMAP", 0, 0, 0, 1, 1, 0, 0},
      {"# R7 ", 0, 0, 0, 1, 0, 0, 0},
      {"#xR7 y", 0, 0, 0, 1, 0, 0, 0},
      {"#R7", 0, 0, 0, 0, 0, 0, 0},
      {"#r7 ", 0, 0, 0, 0, 0, 0, 0},
      // Case matters.
      {"#bitmap", 0, 0, 0, 0, 0, 0, 0},
      {"#Vector", 1, 1, 0, 0, 1, 1, 0},
      // A line with only one brace is a marker line.
      {"#BITMAP {", 0, 0, 0, 0, 1, 0, 0},
      {"#} BITMAP", 0, 0, 0, 0, 1, 0, 0},
      {"#", 0, 1, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    r.config.isBitmapMode = c.bitmap0;
    r.config.dotTimingMode = c.dotTiming0;
    r.config.isWhiteMode = c.white0;
    r.config.verbose = true;  // markers never print the dump
    // A capture must be ended by GetCapturedStdout before the next one begins, so each row opens
    // and closes its own.
    CaptureStdout();
    EXPECT_EQ(failureOf(r, c.line), "") << c.line;
    EXPECT_EQ(GetCapturedStdout(), "") << c.line;
    EXPECT_EQ(r.config.r7Mode, c.r7) << c.line;
    EXPECT_EQ(r.config.isBitmapMode, c.bitmap) << c.line;
    EXPECT_EQ(r.config.dotTimingMode, c.dotTiming) << c.line;
    EXPECT_EQ(r.config.isWhiteMode, c.white) << c.line;
  }
}

// The JSON text runs from the first opening brace to the last closing brace, so words on either
// side are dropped. The last row has a tab before the object and a line break inside it, which
// JSON takes as white space.
TEST(HeaderJson, ObjectIsFoundWhereverItStands) {
  const char* lines[] = {
      "#{\"rm\": 2}",
      "#   {\"rm\": 2}",
      "# {\"rm\": 2} and some words after it",
      "# before { \"rm\" : 2 }",
      "#\t{\"rm\":\n2}",
  };
  for (const char* l : lines) {
    PreviewRenderer r;
    EXPECT_EQ(failureOf(r, l), "") << l;
    EXPECT_EQ(r.config.rotateMode, 2.0) << l;
  }
}

// All three marker words stand in front of the object, yet the braces send the whole line to the
// JSON reader and the flags keep their initial false. Words such as these take effect only on a
// marker line of their own.
TEST(HeaderJson, JsonLineIsNotSearchedForMarkers) {
  PreviewRenderer r;
  apply(r, "#BITMAP R7 breakPointStart {\"rm\": 1}");
  EXPECT_FALSE(r.config.isBitmapMode);
  EXPECT_FALSE(r.config.r7Mode);
  EXPECT_FALSE(r.config.isWhiteMode);
  EXPECT_EQ(r.config.rotateMode, 1.0);
}

// Each side is the box size plus the margin of 5 twice, plus the origin when that is positive: the
// height is 5 + 50 + 10 = 65. A negative origin is not added to the side but goes into the offset,
// so x = -10 gives a width of 100 + 10 = 110 and an offset of -10.
TEST(HeaderJson, RenderSizeGrowsTheCanvasAndShiftsForNegativeOrigins) {
  PreviewRenderer r;
  apply(r, R"(# {"renderSize":{"x":-10,"y":5,"w":100,"h":50}})");
  EXPECT_TRUE(r.config.renderSizeSet);
  EXPECT_EQ(r.config.offset.x, -10.0);
  EXPECT_EQ(r.config.offset.y, 0.0);
  EXPECT_EQ(r.config.canvasWidth, 110);
  EXPECT_EQ(r.config.canvasHeight, 65);

  // A smaller box leaves the canvas; a negative origin shifts again.
  apply(r, R"(# {"renderSize":{"x":-10,"y":0,"w":20,"h":20}})");
  EXPECT_EQ(r.config.canvasWidth, 110);
  EXPECT_EQ(r.config.canvasHeight, 65);
  // The shifts add up over header lines, -10 and -10 again, even when the canvas itself does not
  // change. Sending the same negative origin twice is therefore not the same as sending it once.
  EXPECT_EQ(r.config.offset.x, -20.0);

  // A larger one widens it; fractions are cut off after the margins are added.
  apply(r, R"(# {"renderSize":{"x":0.5,"y":0,"w":200,"h":100.9}})");
  // 0.5 + 200 + 10 = 210.5 is cut to 210, and 100.9 + 10 = 110.9 to 110.
  EXPECT_EQ(r.config.canvasWidth, 210);
  EXPECT_EQ(r.config.canvasHeight, 110);

  // The typical job: 100 x 50 with a margin of 5 on each side.
  PreviewRenderer t;
  apply(t, R"(# {"renderSize":{"x":0,"y":0,"w":100,"h":50},"powerFactor":1})");
  EXPECT_EQ(t.config.canvasWidth, 110);
  EXPECT_EQ(t.config.canvasHeight, 60);
  EXPECT_EQ(t.config.powerFactor, 1.0);
}

// C++ leaves the conversion of such doubles to a 32-bit integer undefined, so a plain cast could
// not be relied on to give the values expected here.
TEST(HeaderJson, RenderSizeCanvasRuleAtTheEdges) {
  {
    // A margin that is not a number: the present value is kept.
    PreviewRenderer r;
    r.config.canvasWidth = 40;
    r.config.margin = std::nan("");
    apply(r, R"(# {"renderSize":{"x":0,"y":0,"w":100,"h":50}})");
    EXPECT_EQ(r.config.canvasWidth, 40);
    // The height took no value either and still has its initial 0.
    EXPECT_EQ(r.config.canvasHeight, 0);
  }
  {
    // Beyond the 32-bit range: the conversion gives the top of the range.
    PreviewRenderer r;
    apply(r, R"(# {"renderSize":{"x":0,"y":0,"w":1e300,"h":5e9}})");
    EXPECT_EQ(r.config.canvasWidth, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(r.config.canvasHeight, std::numeric_limits<int32_t>::max());
  }
}

TEST(HeaderJson, SizeSetsTheCanvasOnlyBeforeRenderSize) {
  {
    PreviewRenderer r;
    apply(r, R"(# {"size":{"w":20.9,"h":10}})");
    // size cuts the fraction first and adds the margins afterwards: 20.9 becomes 20, then 30.
    EXPECT_EQ(r.config.canvasWidth, 30);
    EXPECT_EQ(r.config.canvasHeight, 20);
    EXPECT_FALSE(r.config.renderSizeSet);
    // Before any renderSize a later size may shrink the canvas.
    apply(r, R"(# {"size":{"w":-3.7,"h":true}})");
    // -3.7 is cut to -3, and 10 more gives 7; adding the margins first would give 6.3 and so 6.
    // The value true reads as 1 here, which makes the height 11, while a floating-point key such
    // as rm rejects a boolean.
    EXPECT_EQ(r.config.canvasWidth, 7);
    EXPECT_EQ(r.config.canvasHeight, 11);
    apply(r, R"(# {"renderSize":{"x":0,"y":0,"w":1,"h":1}})");
    // 1 + 10 = 11 beats the present width of 7 and equals the present height.
    EXPECT_EQ(r.config.canvasWidth, 11);
    EXPECT_EQ(r.config.canvasHeight, 11);
    // From then on size is ignored.
    apply(r, R"(# {"size":{"w":500,"h":500}})");
    EXPECT_EQ(r.config.canvasWidth, 11);
    EXPECT_EQ(r.config.canvasHeight, 11);
  }
  {
    // Both keys in one object: size first, then renderSize takes the larger.
    PreviewRenderer r;
    // The order in the text does not matter. size is read while renderSizeSet is still false and
    // gives 110 x 20; renderSize then offers 60 x 60, and each side keeps the larger value.
    apply(r, R"(# {"renderSize":{"x":0,"y":0,"w":50,"h":50},"size":{"w":100,"h":10}})");
    EXPECT_EQ(r.config.canvasWidth, 110);
    EXPECT_EQ(r.config.canvasHeight, 60);
  }
}

// The first letter of a name is what counts, an empty name gives 0, and a third name is not used.
// The swap is on when the first axis is y or the second is x: "yaw" with "q" swaps, "x" with "u"
// does not.
TEST(HeaderJson, KeysChooseTheAxes) {
  struct Case {
    const char* line;
    char a0, a1;
    bool swap;
  } cases[] = {
      {R"(# {"keys":["y","x"]})", 'y', 'x', true},
      {R"(# {"keys":["x","u"]})", 'x', 'u', false},
      {R"(# {"keys":["","x"]})", 0, 'x', true},
      {R"(# {"keys":["x","y"]})", 'x', 'y', false},
      {R"(# {"keys":["yaw","q","z"]})", 'y', 'q', true},
      {R"(# {"keys":["u",""]})", 'u', 0, false},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    // Starting from the opposite value lets a row pass only if the line really writes swapXY, also
    // where the result is false.
    r.config.swapXY = !c.swap;
    apply(r, c.line);
    EXPECT_EQ(r.config.axis[0], c.a0) << c.line;
    EXPECT_EQ(r.config.axis[1], c.a1) << c.line;
    EXPECT_EQ(r.config.swapXY, c.swap) << c.line;
  }
}

// The exact word grayscale gives 1, another non-empty word 100, and an empty or absent one 0. The
// last row has no bitmapMode key and still loses the 100 set beforehand, so a later JSON line has
// to repeat the key to keep the mode.
TEST(HeaderJson, BitmapModeIsResetByEveryJsonLine) {
  struct Case {
    const char* line;
    int mode;
  } cases[] = {
      {R"(# {"bitmapMode":"grayscale"})", 1},
      {R"(# {"bitmapMode":"GRAYSCALE"})", 100},
      {R"(# {"bitmapMode":"dither"})", 100},
      {R"(# {"bitmapMode":""})", 0},
      {R"(# {"rm":1})", 0},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    r.config.bitmapMode = 100;
    apply(r, c.line);
    EXPECT_EQ(r.config.bitmapMode, c.mode) << c.line;
  }
}

// One renderer goes through all the lines, so the checks build on the state left by the lines
// before them. The mode outlasts a line without a type key, and the action is compared with its
// exact case.
TEST(HeaderJson, KnifeTestMode) {
  PreviewRenderer r;
  apply(r, R"(# {"type":"knife","action":"start"})");
  EXPECT_TRUE(r.config.knifeTestMode);
  apply(r, R"(# {"type":"laser","action":"stop"})");
  EXPECT_TRUE(r.config.knifeTestMode) << "another type changes nothing";
  apply(r, R"(# {"rm":1})");
  EXPECT_TRUE(r.config.knifeTestMode);
  apply(r, R"(# {"type":"knife","action":"stop"})");
  EXPECT_FALSE(r.config.knifeTestMode);
  apply(r, R"(# {"type":"knife","action":"Start"})");
  EXPECT_FALSE(r.config.knifeTestMode);
}

TEST(HeaderJson, NumbersOfEveryKind) {
  PreviewRenderer r;
  apply(r, R"(# {"rm":-2,"offset":{"x":1.5,"y":-3},"start":{"x":7,"y":8},)"
           R"("density":2,"powerFactor":0.5,"vectorAccel":500,"bitmapAccel":1e4,)"
           R"("thresholdAngle":160,"uAccel":300})");
  EXPECT_EQ(r.config.rotateMode, -2.0);
  EXPECT_EQ(r.config.offset.x, 1.5);
  EXPECT_EQ(r.config.offset.y, -3.0);
  EXPECT_EQ(r.config.offset.z, 0.0);
  EXPECT_EQ(r.config.start.x, 7.0);
  EXPECT_EQ(r.config.start.y, 8.0);
  // The density key is looked up in dynDensity. The pixel size of the picture is worked out from
  // config.density, which is a separate field.
  EXPECT_EQ(r.config.dynDensity, 2.0);
  EXPECT_EQ(r.config.powerFactor, 0.5);
  EXPECT_EQ(r.vectorAccel, 300.0) << "uAccel wins over vectorAccel";
  EXPECT_EQ(r.bitmapAccel, 1e4);
  EXPECT_EQ(r.thresholdAngle, 160.0);

  apply(r, R"(# {"rm":18446744073709551615})");
  // This is the largest unsigned 64-bit integer, beyond the signed range. A double cannot hold it
  // exactly, but the parsed number and the literal both round to 2^64, so the exact comparison
  // holds.
  EXPECT_EQ(r.config.rotateMode, 18446744073709551615.0);
  apply(r, R"(# {"vectorAccel":450})");
  // uAccel wins only within its own line. Nothing remembers it, so a later vectorAccel is taken.
  EXPECT_EQ(r.vectorAccel, 450.0);
}

// The flag has to be cleared before parsing starts. The second line is not valid JSON, the third
// fails when rm is converted, and the fourth has its braces the wrong way round, yet the flag is
// off after each of them.
TEST(HeaderJson, DotTimingIsClearedByEveryJsonLineEvenAFailedOne) {
  const char* lines[] = {R"(# {"rm":1})", R"(# {"rm": })", R"(# {"rm":true})", "# } {"};
  for (const char* l : lines) {
    PreviewRenderer r;
    r.config.dotTimingMode = true;
    // The returned text is dropped because the flag alone matters here, and the first line raises
    // nothing at all.
    failureOf(r, l);
    EXPECT_FALSE(r.config.dotTimingMode) << l;
  }
  PreviewRenderer r;
  r.config.dotTimingMode = true;
  apply(r, "#BITMAP");
  EXPECT_TRUE(r.config.dotTimingMode) << "only VECTOR clears it among the markers";
}

TEST(HeaderJson, VerboseDumpAfterAJsonLine) {
  PreviewRenderer r;
  r.config.verbose = true;
  CaptureStdout();
  apply(r, R"(# {"rm":2,"keys":["x","u"]})");
  std::string out = GetCapturedStdout();
  // With position 0, rfind can match only at the very start, so this checks that the dump opens
  // the output.
  EXPECT_EQ(out.rfind("config: \n", 0), 0u) << out;
  EXPECT_NE(out.find("\n\trotateMode: 2\n"), std::string::npos);
  EXPECT_NE(out.find("\n\taxis: x, u\n"), std::string::npos);
  // The 28 line ends include the one after "config: ". Adding a line to the dump or taking one out
  // changes this number.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 28);

  // No dump when the line fails.
  CaptureStdout();
  failureOf(r, R"(# {"rm":true})");
  EXPECT_EQ(GetCapturedStdout(), "");
}

// The texts are compared whole, so a JSON library that words its messages differently fails here.
// Columns count from the first brace, not from the start of the header line: in {"rm": } the
// closing brace is character 8. A missing member or array item reads as null, so an offset with
// only x fails over y with "but is null".
TEST(HeaderJson, LibraryErrorTexts) {
  struct Case {
    const char* line;
    const char* what;
  } cases[] = {
      {R"(# {"rm": })",
       "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
      // The last brace before the first: nothing to parse.
      {"# } {",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      // Strict: nothing but white space may follow the value.
      {R"(# {"rm":1} {"rm":2})",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while "
       "parsing value - unexpected '{'; expected end of input"},
      // No comments.
      {R"(# {/*c*/"rm":1})",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - invalid literal; last read: '{/'; expected string literal"},
      {R"(# {"rm":true})", "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"(# {"rm":"2"})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"(# {"rm":null})", "[json.exception.type_error.302] type must be number, but is null"},
      {R"(# {"rm":[1]})", "[json.exception.type_error.302] type must be number, but is array"},
      {R"(# {"rm":{}})", "[json.exception.type_error.302] type must be number, but is object"},
      {R"(# {"offset":5})",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {R"(# {"offset":{"x":1}})",
       "[json.exception.type_error.302] type must be number, but is null"},
      {R"(# {"keys":"xy"})",
       "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string"},
      {R"(# {"keys":["x"]})", "[json.exception.type_error.302] type must be string, but is null"},
      {R"(# {"keys":[1,2]})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"(# {"type":"knife"})", "[json.exception.type_error.302] type must be string, but is null"},
      {R"(# {"type":5})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"(# {"bitmapMode":5})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"(# {"size":{"w":"a","h":1}})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"(# {"renderSize":5})",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {R"(# {"uAccel":false})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
  };
  for (const auto& c : cases) {
    PreviewRenderer r;
    EXPECT_EQ(failureOf(r, c.line), c.what) << c.line;
  }
}

// Settings are written one by one as their keys are read, and a fault does not undo the earlier
// ones. The blocks below therefore also pin which key is read before which.
TEST(HeaderJson, WhatStaysSetAfterAFailure) {
  {
    // rm fails: it stays, and later keys are not examined.
    PreviewRenderer r;
    r.config.rotateMode = 4;
    EXPECT_NE(failureOf(r, R"(# {"rm":true,"powerFactor":3})"), "");
    EXPECT_EQ(r.config.rotateMode, 4.0);
    EXPECT_EQ(r.config.powerFactor, 0.0);
  }
  {
    // Keys before the fault keep their new values.
    PreviewRenderer r;
    EXPECT_NE(failureOf(r, R"(# {"rm":3,"powerFactor":2,"bitmapMode":5,"vectorAccel":9})"), "");
    EXPECT_EQ(r.config.rotateMode, 3.0);
    EXPECT_EQ(r.config.powerFactor, 2.0);
    // bitmapMode raised before vectorAccel was reached, so this is the initial 280 and not 9.
    EXPECT_EQ(r.vectorAccel, 280.0);
  }
  {
    // bitmapMode is reset right before its key is read, not earlier.
    PreviewRenderer r;
    r.config.bitmapMode = 100;
    EXPECT_NE(failureOf(r, R"(# {"powerFactor":"x"})"), "");
    EXPECT_EQ(r.config.bitmapMode, 100);
    EXPECT_NE(failureOf(r, R"(# {"bitmapMode":5})"), "");
    EXPECT_EQ(r.config.bitmapMode, 0);
  }
  {
    // size: w is taken before h fails; the margins are not added yet.
    PreviewRenderer r;
    EXPECT_NE(failureOf(r, R"(# {"size":{"w":20}})"), "");
    // A complete size would have ended at 20 + 10 = 30. The missing h reads as null and raises
    // between the two steps.
    EXPECT_EQ(r.config.canvasWidth, 20);
    EXPECT_EQ(r.config.canvasHeight, 0);
  }
  {
    // renderSize: the flag is set, nothing else until all four are read.
    PreviewRenderer r;
    r.config.canvasWidth = 3;
    EXPECT_NE(failureOf(r, R"(# {"renderSize":{"x":-10,"y":0,"w":"a","h":5}})"), "");
    EXPECT_TRUE(r.config.renderSizeSet);
    EXPECT_EQ(r.config.canvasWidth, 3);
    EXPECT_EQ(r.config.canvasHeight, 0);
    // x = -10 was a good value, but it moves the offset only once w and h have been read too.
    EXPECT_EQ(r.config.offset.x, 0.0);
  }
}

}  // namespace
