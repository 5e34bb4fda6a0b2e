/*
 * Applies one header line to the render settings. A line holding both braces is parsed as JSON and
 * its keys are applied in a fixed order; any other line is only searched for plain markers. The
 * order matters because later keys build on or override earlier ones: the box of "renderSize"
 * shifts the offset and grows the canvas left by the keys before it.
 */
#include "job_header.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

// The trailing blank is part of the marker, so "R70" does not match.
constexpr std::string_view kR7Marker = "R7 ";
constexpr std::string_view kBitmapMarker = "BITMAP";
constexpr std::string_view kVectorMarker = "VECTOR";
constexpr std::string_view kWhiteStartMarker = "breakPointStart";
constexpr std::string_view kWhiteEndMarker = "breakPointEnd";

bool carries(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos;
}

// R7 is tested by itself, while the other four exclude each other and the first match wins: a line
// with both BITMAP and VECTOR selects bitmap mode.
void applyMarkers(RenderConfig& c, std::string_view line) {
  if (carries(line, kR7Marker)) c.r7Mode = true;
  if (carries(line, kBitmapMarker)) {
    c.isBitmapMode = true;
  } else if (carries(line, kVectorMarker)) {
    c.isBitmapMode = false;
    c.dotTimingMode = false;
  } else if (carries(line, kWhiteStartMarker)) {
    c.isWhiteMode = true;
  } else if (carries(line, kWhiteEndMarker)) {
    c.isWhiteMode = false;
  }
}

// A side of "size": a JSON integer, a floating value truncated toward zero or a
// boolean as 0 or 1; any other kind fails as the library's conversion does.
int32_t sizeSide(json& v) {
  if (v.is_number_float()) return truncToInt32(v.get<double>());
  if (v.is_number_integer()) return truncToInt32(v.get<double>());
  return v.get<int32_t>();
}

// The canvas grows to hold an extent plus the margins on both sides, never shrinks.
int32_t grownSide(double extent, double margin, int32_t present) {
  // With extent 100 and margin 5, a present side of 80 becomes 110 and one of 120 stays. fmax
  // ignores a NaN, which therefore keeps the present side.
  return truncToInt32(std::fmax(extent + 2 * margin, static_cast<double>(present)));
}

// A negative origin moves the offset instead of shortening the extent: x = -10, w = 50 adds -10 to
// offset.x and needs 50, while x = 10, w = 50 needs 60.
void applyRenderSize(RenderConfig& c, json& box) {
  const double x = box["x"].get<double>();
  const double y = box["y"].get<double>();
  const double w = box["w"].get<double>();
  const double h = box["h"].get<double>();
  double extent = w + x;
  if (x < 0) {
    c.offset.x += x;
    extent = w;
  }
  c.canvasWidth = grownSide(extent, c.margin, c.canvasWidth);
  extent = h + y;
  if (y < 0) {
    c.offset.y += y;
    extent = h;
  }
  c.canvasHeight = grownSide(extent, c.margin, c.canvasHeight);
}

// Indexing a missing member of a non-const json inserts null, whose conversion then throws, so an
// "offset" without "y" fails after x is stored.
void applyJson(PreviewRenderer& r, RenderConfig& c, json& j, Reading* reading) {
  if (j.contains("rm")) c.rotateMode = j["rm"].get<double>();
  if (j.contains("offset")) {
    c.offset.x = j["offset"]["x"].get<double>();
    c.offset.y = j["offset"]["y"].get<double>();
  }
  if (j.contains("start")) {
    c.start.x = j["start"]["x"].get<double>();
    c.start.y = j["start"]["y"].get<double>();
  }
  if (j.contains("type")) {
    if (j["type"].get<std::string>() == "knife") {
      c.knifeTestMode = j["action"].get<std::string>() == "start";
    }
  }
  // Tested before "renderSize" sets the flag, so a "size" beside the first "renderSize" still
  // counts; on later lines it is ignored.
  if (j.contains("size") && !c.renderSizeSet) {
    // Both sides are stored bare first, then widened by the margins.
    c.canvasWidth = sizeSide(j["size"]["w"]);
    c.canvasHeight = sizeSide(j["size"]["h"]);
    c.canvasWidth = truncToInt32(c.canvasWidth + 2 * c.margin);
    c.canvasHeight = truncToInt32(c.canvasHeight + 2 * c.margin);
  }
  if (j.contains("renderSize")) {
    c.renderSizeSet = true;
    applyRenderSize(c, j["renderSize"]);
  }
  if (j.contains("density")) c.dynDensity = j["density"].get<double>();
  if (j.contains("powerFactor")) c.powerFactor = j["powerFactor"].get<double>();
  // Falls back to 0 on each JSON header without the key.
  c.bitmapMode = 0;
  if (j.contains("bitmapMode")) {
    const std::string mode = j["bitmapMode"].get<std::string>();
    c.bitmapMode = mode.empty() ? 0 : (mode == "grayscale" ? 1 : 100);
  }
  if (j.contains("keys")) {
    json& keys = j["keys"];
    const std::string first = keys[0].get<std::string>();
    const std::string second = keys[1].get<std::string>();
    c.axis[0] = first.empty() ? 0 : first[0];
    c.axis[1] = second.empty() ? 0 : second[0];
    // Either key out of place is enough, in lower case only.
    c.swapXY = c.axis[0] == 'y' || c.axis[1] == 'x';
  }
  if (j.contains("vectorAccel")) r.vectorAccel = j["vectorAccel"].get<double>();
  if (j.contains("bitmapAccel")) r.bitmapAccel = j["bitmapAccel"].get<double>();
  if (j.contains("thresholdAngle")) r.thresholdAngle = j["thresholdAngle"].get<double>();
  if (j.contains("rapidFeed")) r.rapidFeed = j["rapidFeed"].get<double>();
  if (j.contains("machine") && reading) {
    const json& m = j["machine"];
    reading->takeMachineHeader(m.is_string() ? m.get<std::string>() : m.dump());
  }
  // Shares its field with "vectorAccel" and, read later, wins over it.
  if (j.contains("uAccel")) r.vectorAccel = j["uAccel"].get<double>();
  if (c.verbose) c.printConfig();
}

}  // namespace

const std::array<std::string_view, 5> kHeaderMarkers{kR7Marker, kBitmapMarker, kVectorMarker,
                                                     kWhiteStartMarker, kWhiteEndMarker};

void parseConfig(PreviewRenderer& r, RenderConfig& config, std::string_view line,
                 Reading* reading) {
  const size_t open = line.find('{');
  const size_t close = line.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos) {
    applyMarkers(config, line);
    return;
  }
  config.dotTimingMode = false;
  std::string_view text;
  // When the last '}' precedes the first '{', text stays empty and the parse throws.
  if (close >= open) text = line.substr(open, close - open + 1);
  json j = json::parse(text.begin(), text.end(), nullptr, true, false);
  applyJson(r, config, j, reading);
}
