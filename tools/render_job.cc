// render-job: runs one rendering from the command line, without Node, and
// prints its result as one JSON line. Meant for benchmarks and debugging.
//
//   render-job --input JOB --output OUT.png [--density N] [--strokeWidth N]
//              [--verbose BOOL] [--fastDetectBounds BOOL] [--clipMargin N]
//              [--drawPointMode N] [--isMaterialMode BOOL] [--sharpThreshold N]
//              [--clipImage BOOL] [--autoAbs BOOL] [--material PATH]
//              [--header JSON] [--fastPng BOOL] [--secondThreadFrom BYTES]
//              [--dialect native|grbl] [--maxPower S] [--rapidFeed F] [--flipY BOOL]
//
// BOOL is true/false, 1/0, yes/no or on/off. Exit status: 0 on success, 1
// when the rendering failed, 2 on bad usage.
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "preview_renderer.h"
#include "render_result.h"
#include "render_run.h"

namespace {

const char kUsage[] =
    "usage: render-job --input JOB --output OUT.png [--density N] [--strokeWidth N]\n"
    "                  [--verbose BOOL] [--fastDetectBounds BOOL] [--clipMargin N]\n"
    "                  [--drawPointMode N] [--isMaterialMode BOOL] [--sharpThreshold N]\n"
    "                  [--clipImage BOOL] [--autoAbs BOOL] [--material PATH]\n"
    "                  [--header JSON] [--fastPng BOOL] [--secondThreadFrom BYTES]\n"
    "                  [--dialect native|grbl] [--maxPower S] [--rapidFeed F] [--flipY BOOL]\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "render-job: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

bool parseNumber(const char* text, double* out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool parseBool(const std::string& text, bool* out) {
  if (text == "true" || text == "1" || text == "yes" || text == "on") {
    *out = true;
    return true;
  }
  if (text == "false" || text == "0" || text == "no" || text == "off") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  RenderOptions o;
  bool haveInput = false, haveOutput = false;
  double drawPointMode = o.drawPointMode;
  double secondThreadFrom = static_cast<double>(o.secondThreadFrom);

  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (key.rfind("--", 0) != 0) return usage("unexpected argument '" + key + "'");
    if (i + 1 >= argc) return usage("option " + key + " needs a value");
    const char* value = argv[++i];
    key = key.substr(2);

    double* number = nullptr;
    bool* flag = nullptr;
    if (key == "input") {
      o.input = value;
      haveInput = true;
    } else if (key == "output") {
      o.output = value;
      haveOutput = true;
    } else if (key == "material") {
      o.material = value;
    } else if (key == "header") {
      o.header = value;
    } else if (key == "density") {
      number = &o.density;
    } else if (key == "strokeWidth") {
      number = &o.strokeWidth;
    } else if (key == "clipMargin") {
      number = &o.clipMargin;
    } else if (key == "drawPointMode") {
      number = &drawPointMode;
    } else if (key == "sharpThreshold") {
      number = &o.sharpThreshold;
    } else if (key == "verbose") {
      flag = &o.verbose;
    } else if (key == "fastDetectBounds") {
      flag = &o.fastDetectBounds;
    } else if (key == "isMaterialMode") {
      flag = &o.isMaterialMode;
    } else if (key == "clipImage") {
      flag = &o.clipImage;
    } else if (key == "autoAbs") {
      flag = &o.autoAbs;
    } else if (key == "fastPng") {
      flag = &o.fastPng;
    } else if (key == "secondThreadFrom") {
      number = &secondThreadFrom;
    } else if (key == "dialect") {
      const std::string d = value;
      if (d != "native" && d != "grbl") {
        return usage("--dialect needs native or grbl, not '" + d + "'");
      }
      o.dialect = d == "grbl" ? Dialect::Grbl : Dialect::Native;
    } else if (key == "maxPower") {
      number = &o.maxPower;
    } else if (key == "rapidFeed") {
      number = &o.rapidFeed;
    } else if (key == "flipY") {
      bool flip = false;
      if (!parseBool(value, &flip)) {
        return usage("--flipY needs true or false, not '" + std::string(value) + "'");
      }
      o.flipY = flip;
    } else {
      return usage("unknown option --" + key);
    }
    if (number && !parseNumber(value, number))
      return usage("--" + key + " needs a number, not '" + std::string(value) + "'");
    if (flag && !parseBool(value, flag))
      return usage("--" + key + " needs true or false, not '" + std::string(value) + "'");
  }
  // Truncated as the add-on does with the option's number.
  o.drawPointMode = truncToInt32(drawPointMode);
  o.secondThreadFrom = secondThreadFrom >= 0x1p64 ? UINT64_MAX
                       : secondThreadFrom > 0   ? static_cast<uint64_t>(secondThreadFrom)
                                                : 0;

  if (!haveInput) return usage("requires an input filename (--input)");
  if (!haveOutput) return usage("requires an out filename (--output)");

  setRenderLocale();
  RenderResult result = renderJob(o);
  // Paths that are not valid UTF-8 are written with replacement characters.
  std::cout << resultJson(o, result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return result.outcome == RenderOutcome::Success ? 0 : 1;
}
