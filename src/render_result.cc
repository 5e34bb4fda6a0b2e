/*
 * Turns the outcome of a run into a flat, ordered list of fields, and that list into JSON. Nested
 * objects are not stored as a tree: an Object field states how many of the fields after it belong
 * to it. resultJson goes through resultFields, so both forms carry the same keys in the same
 * order.
 */
#include "render_result.h"

#include <algorithm>
#include <climits>

#include <string>

#include <nlohmann/json.hpp>

namespace {

using Kind = ResultField::Kind;

ResultField boolean(const char* key, bool v) {
  ResultField f;
  f.key = key;
  f.kind = Kind::Boolean;
  f.flag = v;
  return f;
}

ResultField number(const char* key, double v) {
  ResultField f;
  f.key = key;
  f.kind = Kind::Number;
  f.number = v;
  return f;
}

ResultField integer(const char* key, int32_t v) {
  ResultField f;
  f.key = key;
  f.kind = Kind::Integer;
  f.integer = v;
  return f;
}

// Keeps a view, not a copy, so the characters behind v must outlive the field.
ResultField text(const char* key, std::string_view v) {
  ResultField f;
  f.key = key;
  f.kind = Kind::Text;
  f.text = v;
  return f;
}

ResultField object(const char* key, uint32_t members) {
  ResultField f;
  f.key = key;
  f.kind = Kind::Object;
  f.members = members;
  return f;
}

// The fields [begin, end) as the members of `out`.
void toJson(const ResultField* begin, const ResultField* end, nlohmann::ordered_json& out) {
  for (const ResultField* f = begin; f < end; ++f) {
    switch (f->kind) {
      case Kind::Boolean:
        out[f->key] = f->flag;
        break;
      case Kind::Number:
        out[f->key] = f->number;
        break;
      case Kind::Integer:
        out[f->key] = f->integer;
        break;
      case Kind::Text:
        out[f->key] = std::string(f->text);
        break;
      case Kind::Object: {
        nlohmann::ordered_json member = nlohmann::ordered_json::object();
        // For bounds, with 4 members, the range runs from f + 1 up to but not including f + 5:
        // left to bottom.
        toJson(f + 1, f + 1 + f->members, member);
        out[f->key] = std::move(member);
        // Steps over the members just written; the loop's own increment then reaches the next
        // sibling. Without it, width and height would also appear at the outer level.
        f += f->members;
        break;
      }
    }
  }
}

}  // namespace

std::vector<ResultField> resultFields(const RenderOptions& o, const RenderResult& r) {
  // Outcomes not named here share the last message.
  if (r.outcome != RenderOutcome::Success) {
    const char* message = r.outcome == RenderOutcome::InputNotFound ? "Error: input file not found"
                          : r.outcome == RenderOutcome::InputNotRereadable
                              ? "Error: input cannot be read twice"
                              : "Failed to save image";
    return {boolean("success", false), text("message", message)};
  }
  // The counts given to object() must match the fields listed right after it, or members slip into
  // the wrong object.
  std::vector<ResultField> fields = {
      boolean("success", true),
      text("message", "success"),
      text("savePath", o.output),
      number("totalTime", r.totalTime),
      integer("totalLines", r.totalLines),
      number("density", r.density),
      number("strokeWidth", r.strokeWidth),
      object("bounds", 4),
      number("left", r.bounds.left),
      number("top", r.bounds.top),
      number("right", r.bounds.right),
      number("bottom", r.bounds.bottom),
      object("imageSize", 2),
      integer("width", r.imageWidth),
      integer("height", r.imageHeight),
      object("canvasSize", 2),
      integer("width", r.canvasWidth),
      integer("height", r.canvasHeight),
      boolean("antialiasing", r.antialiasing),
      boolean("fastDetectBounds", r.fastDetectBounds),
  };
  if (r.standardReading) fields.push_back(integer("warnings", r.warnings));
  if (r.firmwareTiming) {
    // Limits the 64-bit count to what an Integer field holds: 3000000000 becomes 2147483647.
    const int64_t stops = std::min<int64_t>(r.fullStops, INT32_MAX);
    fields.push_back(integer("fullStops", static_cast<int32_t>(stops)));
  }
  return fields;
}

nlohmann::ordered_json resultJson(const RenderOptions& o, const RenderResult& r) {
  const std::vector<ResultField> fields = resultFields(o, r);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Text is copied into the JSON here, so the result no longer depends on the options.
  toJson(fields.data(), fields.data() + fields.size(), j);
  return j;
}
