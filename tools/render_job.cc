// render-job: runs one rendering from the command line, without Node, and
// prints its result as one JSON line. Meant for benchmarks and debugging.
//
//   render-job --input JOB --output OUT.png [--NAME VALUE ...] [--secondThreadFrom BYTES]
//              [--maxLineBytes BYTES] [--parallelFrom BYTES] [--readThreads N]
//
// Every option of a call is taken as --NAME VALUE (--help lists them); a
// number is any number strtod reads, a boolean is true/false, 1/0, yes/no or
// on/off. Exit status: 0 on success, 1 when the rendering failed, 2 on bad
// usage.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "preview_renderer.h"
#include "render_options.h"
#include "render_result.h"
#include "render_run.h"

namespace {

// The usage text: every option of the table as --NAME VALUE, required ones
// first as they are, the others in brackets, lines wrapped before 80 columns.
std::string usageText() {
  const std::string lead = "usage: render-job";
  std::string text = lead, line = lead;
  auto add = [&](const std::string& item) {
    if (line.size() + 1 + item.size() > 79) {
      text += "\n" + std::string(lead.size(), ' ');
      line = std::string(lead.size(), ' ');
    }
    text += " " + item;
    line += " " + item;
  };
  for (const OptionEntry& entry : optionTable()) {
    const std::string item = std::string("--") + entry.name + " " + entry.valueName;
    add(entry.presence == OptionPresence::Required ? item : "[" + item + "]");
  }
  add("[--secondThreadFrom BYTES]");
  add("[--maxLineBytes BYTES]");
  add("[--parallelFrom BYTES]");
  add("[--readThreads N]");
  return text + "\n";
}

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "render-job: " << problem << "\n";
  std::cerr << usageText();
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

// Converts one --NAME VALUE by the option's kind; false when the text is not
// a value of that kind.
bool parseValue(const OptionEntry& entry, const char* text, OptionValue* out) {
  double number = 0.0;
  switch (entry.kind) {
    case OptionKind::String:
    case OptionKind::Header:
    case OptionKind::Bytes:  // the text itself as the job
      out->text = text;
      return true;
    case OptionKind::Number:
      return parseNumber(text, &out->number);
    case OptionKind::Int32:
      // Truncated as the add-on does with the option's number.
      if (!parseNumber(text, &number)) return false;
      out->integer = truncToInt32(number);
      return true;
    case OptionKind::Boolean:
    case OptionKind::MaybeBoolean:
      return parseBool(text, &out->flag);
    case OptionKind::Choice:
      out->text = text;
      return isChoice(entry, out->text);
  }
  return false;
}

// What a value of the option's kind is, for the usage error of a wrong one.
std::string wanted(const OptionEntry& entry) {
  switch (entry.kind) {
    case OptionKind::Boolean:
    case OptionKind::MaybeBoolean:
      return "true or false";
    case OptionKind::Choice:
      return choicesText(entry, "");
    default:
      return "a number";
  }
}

const OptionEntry* findOption(const std::string& name) {
  for (const OptionEntry& entry : optionTable()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  RenderOptions o;
  std::vector<bool> given(optionTable().size(), false);
  double secondThreadFrom = static_cast<double>(o.secondThreadFrom);
  double maxLineBytes = static_cast<double>(o.maxLineBytes);
  double parallelFrom = static_cast<double>(o.parallelFrom);
  double readThreads = 0;

  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      std::cout << usageText();
      return 0;
    }
    if (key.rfind("--", 0) != 0) return usage("unexpected argument '" + key + "'");
    if (i + 1 >= argc) return usage("option " + key + " needs a value");
    const char* value = argv[++i];
    key = key.substr(2);

    if (key == "secondThreadFrom" || key == "maxLineBytes" || key == "parallelFrom" ||
        key == "readThreads") {
      double* to = key == "maxLineBytes"   ? &maxLineBytes
                   : key == "parallelFrom" ? &parallelFrom
                   : key == "readThreads"  ? &readThreads
                                           : &secondThreadFrom;
      if (!parseNumber(value, to))
        return usage("--" + key + " needs a number, not '" + std::string(value) + "'");
      continue;
    }
    const OptionEntry* entry = findOption(key);
    if (!entry) return usage("unknown option --" + key);
    OptionValue v;
    if (!parseValue(*entry, value, &v))
      return usage("--" + key + " needs " + wanted(*entry) + ", not '" + std::string(value) + "'");
    entry->store(o, std::move(v));
    given[size_t(entry - optionTable().data())] = true;
  }
  o.secondThreadFrom = secondThreadFrom >= 0x1p64 ? UINT64_MAX
                       : secondThreadFrom > 0     ? static_cast<uint64_t>(secondThreadFrom)
                                                  : 0;
  o.maxLineBytes = maxLineBytes >= 0x1p64 ? UINT64_MAX
                   : maxLineBytes > 0     ? static_cast<uint64_t>(maxLineBytes)
                                          : 0;
  o.parallelFrom = parallelFrom >= 0x1p64 ? UINT64_MAX
                   : parallelFrom > 0     ? static_cast<uint64_t>(parallelFrom)
                                          : 0;
  o.readThreads = readThreads >= 64  ? 64
                  : readThreads >= 1 ? static_cast<uint32_t>(readThreads)
                                     : 0;
  for (const OptionEntry& entry : optionTable()) {
    if (entry.presence != OptionPresence::Required || given[size_t(&entry - optionTable().data())])
      continue;
    std::string missing = entry.missing;
    if (missing.rfind("Error: ", 0) == 0) missing = missing.substr(7);
    return usage(missing + " (--" + entry.name + ")");
  }

  setRenderLocale();
  RenderResult result = renderJob(o);
  // Paths that are not valid UTF-8 are written with replacement characters.
  std::cout << resultJson(o, result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return result.outcome == RenderOutcome::Success ? 0 : 1;
}
