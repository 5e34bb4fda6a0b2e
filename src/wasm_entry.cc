// The WebAssembly face of the core: a small C ABI that a JavaScript host
// calls with a call's options as JSON text and the job's bytes, and reads the
// result object (JSON text) and the PNG bytes back from. The only file that
// touches emscripten; messages on standard error reach the module's printErr.
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "render_options.h"
#include "render_result.h"
#include "render_run.h"

namespace {

using Json = nlohmann::ordered_json;

// What lp_render leaves for the host to read until the next call.
struct CallOutput {
  std::string text;  // the result object's JSON, or a message
  std::vector<uint8_t> png;
};
CallOutput last;

// How lp_render's text is to be taken.
enum CallStatus : int {
  kResult = 0,   // the result object as JSON (success or failure)
  kMissing = 1,  // a required option is absent: the bare text a call returns
  kRefused = 2,  // the options are not valid: the message of a TypeError
};

int refuse(std::string message) {
  last.text = std::move(message);
  return kRefused;
}

// A number option as JSON carries it: a number, or null and the texts "NaN",
// "Infinity" and "-Infinity" for the values JSON has no number for.
bool toNumber(const Json& value, double* out) {
  if (value.is_number()) {
    *out = value.get<double>();
    return true;
  }
  if (value.is_null()) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const double inf = std::numeric_limits<double>::infinity();
    if (s == "NaN")
      *out = std::numeric_limits<double>::quiet_NaN();
    else if (s == "Infinity")
      *out = inf;
    else if (s == "-Infinity")
      *out = -inf;
    else
      return false;
    return true;
  }
  return false;
}

// Truthiness of a JSON value, as the add-on takes a boolean option.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) {
    const double v = value.get<double>();
    return v != 0.0 && !std::isnan(v);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;  // arrays and objects
}

// The value of one option converted by its kind; an empty message when it
// converts. *given is cleared when the value leaves the option as it is.
std::string convert(const OptionEntry& entry, const Json& value, OptionValue* out, bool* given) {
  const std::string name = entry.name;
  *given = true;
  switch (entry.kind) {
    case OptionKind::String:
      if (!value.is_string()) return "laser-preview: the " + name + " option must be a string";
      out->text = value.get<std::string>();
      return {};
    case OptionKind::Number:
    case OptionKind::Int32: {
      double number = 0.0;
      if (!toNumber(value, &number))
        return "laser-preview: the " + name + " option must be a number";
      out->number = number;
      out->integer = truncToInt32(number);
      return {};
    }
    case OptionKind::Boolean:
      out->flag = truthy(value);
      return {};
    case OptionKind::MaybeBoolean:
      out->flag = truthy(value);
      return {};
    case OptionKind::Choice:
      if (value.is_null()) {
        *given = false;
        return {};
      }
      if (value.is_string()) out->text = value.get<std::string>();
      if (!value.is_string() || !isChoice(entry, out->text))
        return "laser-preview: the " + name + " option must be " + choicesText(entry, "'");
      return {};
    case OptionKind::Header:
      if (value.is_null()) {
        *given = false;
        return {};
      }
      if (value.is_string()) {
        out->text = value.get<std::string>();
        return {};
      }
      if (!value.is_object())
        return "laser-preview: the " + name + " option must be an object or a JSON text";
      out->text = value.dump();
      return {};
    case OptionKind::Bytes:
      // The job's bytes come beside the options, never inside them.
      return "laser-preview: the " + name + " option is given as bytes beside the options";
  }
  return "laser-preview: the " + name + " option cannot be read";
}

// Reads the options by the option table, as the add-on's in-memory call
// does: the job stands in for `input`, and `output` is not taken. Returns a
// CallStatus other than kResult when the call ends here.
int readOptions(const Json& options, const char* job, size_t jobSize, RenderOptions* o) {
  for (const OptionEntry& entry : optionTable()) {
    if (entry.kind != OptionKind::Bytes) continue;
    OptionValue bytes;
    // The host's copy of the job outlives the call; nothing is copied here.
    bytes.bytes = std::string_view(jobSize > 0 ? job : "", jobSize);
    bytes.owner = std::shared_ptr<const void>(bytes.bytes.data(), [](const void*) {});
    entry.store(*o, std::move(bytes));
  }
  for (const OptionEntry& entry : optionTable()) {
    if (entry.kind == OptionKind::Bytes) continue;
    const std::string_view name = entry.name;
    const bool present = options.contains(entry.name);
    if (entry.presence == OptionPresence::Required) {
      if (present && name == "input")
        return refuse(
            "laser-preview: give the job either as input (a path) or as job (its bytes), not "
            "both");
      if (present && name == "output")
        return refuse("laser-preview: this call writes no file, so it takes no output option");
      continue;
    }
    // An absent key leaves the option at its default, as undefined does
    // for every option but the string ones read always.
    if (!present) continue;
    OptionValue value;
    bool given = true;
    std::string problem = convert(entry, options[entry.name], &value, &given);
    if (!problem.empty()) return refuse(std::move(problem));
    if (given) entry.store(*o, std::move(value));
  }
  return kResult;
}

}  // namespace

extern "C" {

// Runs one rendering of the job's bytes with the options' JSON text and
// keeps what it made for lp_text and lp_png. Returns a CallStatus.
EMSCRIPTEN_KEEPALIVE int lp_render(const char* optionsText, size_t optionsSize, const char* job,
                                   size_t jobSize) {
  last.text.clear();
  last.png.clear();
  last.png.shrink_to_fit();
  const Json options =
      Json::parse(optionsText, optionsText + optionsSize, nullptr, /*allow_exceptions=*/false);
  if (!options.is_object()) return refuse("laser-preview: the options must be a JSON object");

  setRenderLocale();
  RenderOptions o;
  if (int status = readOptions(options, job, jobSize, &o); status != kResult) return status;
  // One thread: the module is built without threads.
  o.secondThreadFrom = UINT64_MAX;
  o.parallelFrom = UINT64_MAX;
  o.readThreads = 1;
  o.pngMemory = &last.png;

  const RenderResult result = renderJob(o);
  if (result.outcome != RenderOutcome::Success || o.fastDetectBounds) last.png.clear();
  last.text = resultJson(o, result).dump(-1, ' ', false, Json::error_handler_t::replace);
  return kResult;
}

EMSCRIPTEN_KEEPALIVE const char* lp_text() { return last.text.data(); }
EMSCRIPTEN_KEEPALIVE size_t lp_text_size() { return last.text.size(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* lp_png() { return last.png.data(); }
EMSCRIPTEN_KEEPALIVE size_t lp_png_size() { return last.png.size(); }

}  // extern "C"
