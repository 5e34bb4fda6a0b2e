// The options of a call: their values (RenderOptions) and the one table that
// says, for each, how a caller's value is read and converted, where it goes,
// and what the command-line programs and the documentation show for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "preview_renderer.h"

// How the standard reading times a job: the acceleration model of the
// native reading, or the machine's firmware planner.
enum class TimingChoice { Estimate, Firmware };

// The option values of one call, with the defaults of an absent option.
struct RenderOptions {
  std::string input;
  // The job's bytes, when it is given in memory instead of by `input`: read
  // in place (twice by a reading that reads twice) and kept alive by
  // jobOwner for as long as the options are.
  std::optional<std::string_view> job;
  std::shared_ptr<const void> jobOwner;
  std::string output;
  std::string material = "undefined";  // read but not used by any step
  double density = 10.0;
  double strokeWidth = 0.01;
  bool verbose = false;
  bool fastDetectBounds = false;
  double clipMargin = 0.0;
  int32_t drawPointMode = 2;
  bool isMaterialMode = false;
  double sharpThreshold = 0.1;
  bool clipImage = true;
  bool autoAbs = true;
  // A JSON object taken as a header line before the job's first line (line
  // number 0, not counted); empty for none.
  std::string header;
  // Writes the picture as 8-bit grey through a faster deflate instead of
  // LodePNG's default encoder; the decoded pixels are the same.
  bool fastPng = false;
  // How motion lines are read: a reading's name (reading_list.h), the
  // native reading of jobs written for this system by default.
  std::string dialect = "native";
  // The S that burns black in the standard reading; 0 or less: the job's $30,
  // else the largest S of its burning moves.
  double maxPower = 0.0;
  double rapidFeed = 10000.0;  // mm/min of G0 moves in the standard reading
  // Mirrors the picture top to bottom, so that the largest Y is the top row;
  // unset: off in the native reading, on in the standard one.
  std::optional<bool> flipY;
  // Largest picture made, in pixels (width x height); a larger one is refused
  // like a failed allocation. 0 for no limit.
  uint64_t maxPixels = kDefaultMaxPixels;
  // Renders on a canvas of the drawn bounds plus the margin, which a first
  // pass over the job finds.
  bool fit = false;
  // Longest side of the written picture (after the crop) in pixels: the
  // density is lowered to keep within it, never raised. 0 or less, or NaN:
  // no limit.
  double maxSize = 0.0;
  TimingChoice timing = TimingChoice::Estimate;
  // The machine's settings for the firmware timing: `$n=v` items ("$110=5000,
  // $120=500") or a JSON object of them ({"$110":5000}); empty for the
  // firmware's defaults.
  std::string machine;

  // Set by the programs that drive the core, not by a caller's options.

  // When set, the PNG goes into this buffer and no file is written.
  std::vector<uint8_t>* pngMemory = nullptr;
  // Jobs of at least this many bytes are drawn and timed on a second thread
  // while their lines are read (with the same result); 0 for every job.
  uint64_t secondThreadFrom = uint64_t{1} << 20;
  // Jobs of at least this many bytes have their lines cut into words on
  // several threads (with the same result); 0 for every job, UINT64_MAX for
  // none.
  uint64_t parallelFrom = uint64_t{4} << 20;
  // The cutting threads of such a job; 0: as many as the machine can spare
  // at the time of the call.
  uint32_t readThreads = 0;
  // Lines of more bytes than this are reported and passed over; 0 for the
  // reader's default.
  uint64_t maxLineBytes = LineReader::kDefaultMaxLine;
  // When set, a host's request to stop: once true the run ends at its next
  // line (or once the PNG encoding in progress is done), writes nothing and
  // reports RenderOutcome::Aborted. The flag must outlive the run.
  const std::atomic<bool>* stop = nullptr;
};

// How a caller's value becomes the option's value.
enum class OptionKind : uint8_t {
  String,        // the host's string conversion, as UTF-8 bytes
  Number,        // the host's numeric conversion
  Int32,         // the numeric conversion, truncated toward zero to a 32-bit integer
  Boolean,       // truthiness
  MaybeBoolean,  // truthiness; undefined leaves the option unset
  Choice,        // a string, one of `choices`; undefined or null: the default
  Header,        // an object as its JSON text, a string as it is; undefined or null: none
  Bytes,         // a Buffer, typed array, DataView or ArrayBuffer read in place, or a
                 // string as its UTF-8 bytes; undefined or null: none
};

// When the key is looked at.
enum class OptionPresence : uint8_t {
  Required,   // tested first, before any value is read; absent: the call returns `missing`
  Always,     // read without the presence test (an absent key reads as undefined)
  IfPresent,  // read only when the key is present (own or inherited)
};

// What a number given on the tool's command line must be.
enum class ValueRule : uint8_t {
  Any,
  Positive,          // above 0
  NonNegative,       // 0 or more
  Whole,             // an integer within the 32-bit range
  WholeNonNegative,  // an integer from 0 to the largest 32-bit one
};

// A converted value on its way into RenderOptions; only the member of the
// option's kind is used.
struct OptionValue {
  std::string text;     // String, Choice, Header
  double number = 0.0;  // Number
  int32_t integer = 0;  // Int32
  bool flag = false;    // Boolean, MaybeBoolean
  bool unset = false;   // MaybeBoolean: no value (as loaded from an unset option)
  // Bytes: the bytes and what keeps them alive (null: they belong to
  // `text`, which then holds them).
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// An argument of the command-line tool.
struct ToolArgument {
  const char* flag = nullptr;  // e.g. "--density"; null when the tool has none
  const char* help = nullptr;  // its description in the tool's --help
};

struct OptionEntry {
  const char* name = nullptr;
  OptionKind kind = OptionKind::String;
  OptionPresence presence = OptionPresence::IfPresent;
  void (*store)(RenderOptions& options, OptionValue&& value) = nullptr;
  // The option's value as it stands in `options`; of a default RenderOptions,
  // the default.
  OptionValue (*load)(const RenderOptions& options) = nullptr;
  // Required: the bare text a call without the key returns.
  const char* missing = nullptr;
  // The required option this one stands in for: given, that one must not be.
  const char* insteadOf = nullptr;
  // Choice: the values it takes, null-terminated.
  const char* const* choices = nullptr;
  // The default as the documentation shows it, where the value itself is not
  // what a reader needs (e.g. "none"); null: the value.
  const char* shownDefault = nullptr;
  // The value's name in usage lines: "N", "JSON", "PATH", ...
  const char* valueName = nullptr;
  // The tool's argument that takes the value or, for a boolean, sets it true;
  // and a boolean's switch that sets it false.
  ToolArgument tool;
  ToolArgument toolOff;
  // What a number given to the tool must be, and how its error message says so.
  ValueRule rule = ValueRule::Any;
  const char* want = nullptr;
};

// The maxPixels option from a number: truncated, 0 and infinity for no
// limit, NaN and negative values for the default.
uint64_t pixelLimit(double value);

// Every option of a call, in the order a call reads them.
const std::vector<OptionEntry>& optionTable();

// Whether text is one of a Choice option's values.
bool isChoice(const OptionEntry& entry, const std::string& text);

// A Choice option's values as a message lists them: "'native' or 'grbl'",
// each between `quote`s.
std::string choicesText(const OptionEntry& entry, const char* quote);

// Lower-case name of a kind, a presence or a rule, as the tool's table shows it.
const char* nameOf(OptionKind kind);
const char* nameOf(OptionPresence presence);
const char* nameOf(ValueRule rule);
