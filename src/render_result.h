// The outcome of one rendering and the shape a caller sees it in: the
// failure or success object as an ordered list of fields, which the add-on
// turns into JS objects and the command-line programs into JSON.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "preview_renderer.h"
#include "render_options.h"

// InputNotRereadable: a run that reads the job twice got it from a pipe or
// FIFO and could not keep a copy of it to read again.
// Aborted: the run was stopped through RenderOptions::stop before its picture
// was in place; the host reports that in its own way, not as a result object.
enum class RenderOutcome { Success, InputNotFound, SaveFailed, InputNotRereadable, Aborted };

struct RenderResult {
  RenderOutcome outcome = RenderOutcome::Success;
  double totalTime = 0.0;
  int32_t totalLines = 0;
  double density = 0.0;
  double strokeWidth = 0.0;
  Bounds bounds;
  int32_t imageWidth = 0, imageHeight = 0;
  int32_t canvasWidth = 0, canvasHeight = 0;
  bool antialiasing = false;
  bool fastDetectBounds = false;
  bool standardReading = false;  // the job was read in the standard reading
  int32_t warnings = 0;          // lines that reading passed over
  bool firmwareTiming = false;   // timed by the firmware's planner
  int64_t fullStops = 0;         // times that planner brought the machine to rest
};

// One member of a result object. An Object field is followed by the
// `members` fields that belong to it (its members and theirs).
struct ResultField {
  enum class Kind : uint8_t { Boolean, Number, Integer, Text, Object };
  const char* key = nullptr;
  Kind kind = Kind::Boolean;
  bool flag = false;      // Boolean
  double number = 0.0;    // Number
  int32_t integer = 0;    // Integer
  std::string_view text;  // Text; points into the options or a literal
  uint32_t members = 0;   // Object: how many of the fields after it are inside it
};

// The object a call returns for this outcome, keys in their documented order:
// {success: false, message} for a failure, the full success object otherwise
// (with `warnings` last in the standard reading, and then `fullStops` under
// the firmware timing).
// Text fields point into `options`, which must outlive the list.
std::vector<ResultField> resultFields(const RenderOptions& options, const RenderResult& result);

// The same object as JSON, numbers kept as integers or floats as the fields say.
nlohmann::ordered_json resultJson(const RenderOptions& options, const RenderResult& result);
