/*
 * Describes each option of a call as one OptionEntry and builds the table of them once, on first
 * use. A converted value goes through the entry's store function into RenderOptions, and load
 * brings it back out in the same form. Most of these pairs are instantiated from a member pointer;
 * job, dialect, timing and maxPixels have their own because their values need converting. Small
 * helpers then add the tool's flags, help and value rule, which are only data here: no store
 * function checks a value against the rule or the choices.
 */
#include "render_options.h"

#include <type_traits>
#include <utility>

#include "reading_list.h"

namespace {

// store and load for a member of RenderOptions, by the member's type.
template <auto Member>
void storeTo(RenderOptions& o, OptionValue&& v) {
  using T = std::remove_reference_t<decltype(o.*Member)>;
  // Only the branch for the member's type is compiled, so each option reads just the one field of
  // OptionValue that belongs to its kind.
  if constexpr (std::is_same_v<T, std::string>) {
    o.*Member = std::move(v.text);
  } else if constexpr (std::is_same_v<T, double>) {
    o.*Member = v.number;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    o.*Member = v.integer;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // An unset value empties the member instead of storing false, so that renderJob can still fall
    // back to the reading's own choice.
    o.*Member = v.unset ? std::nullopt : std::optional<bool>(v.flag);
  } else {
    // A member of another type, such as the uint64_t maxPixels, stops the build here instead of
    // being narrowed to a bool.
    static_assert(std::is_same_v<T, bool>, "an option member of a type the table cannot set");
    o.*Member = v.flag;
  }
}

// The inverse of storeTo. Const has to be stripped as well as the reference: o is const, so a
// string member would otherwise give const std::string and match none of the types tested.
template <auto Member>
OptionValue loadFrom(const RenderOptions& o) {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(o.*Member)>>;
  OptionValue v;
  if constexpr (std::is_same_v<T, std::string>) {
    v.text = o.*Member;
  } else if constexpr (std::is_same_v<T, double>) {
    v.number = o.*Member;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    v.integer = o.*Member;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    v.unset = !(o.*Member).has_value();
    // An unset option also loads flag as false, so unset must be looked at first.
    v.flag = (o.*Member).value_or(false);
  } else {
    // Left for bool alone: row instantiates storeTo for the same member, and its static_assert
    // turns other types away.
    v.flag = o.*Member;
  }
  return v;
}

// The job's bytes: a string's own UTF-8 bytes are moved to the heap once,
// where no later move of the options can shift them.
void storeJob(RenderOptions& o, OptionValue&& v) {
  // No owner means that the bytes are in text. A short job such as "G0 X1" may be stored inside
  // the string object itself and would move with it, so the view is taken only after the string
  // has reached its shared place.
  if (!v.owner) {
    auto text = std::make_shared<const std::string>(std::move(v.text));
    v.bytes = *text;
    // Moving the pointer leaves the string where it is, so bytes stays valid. As a
    // shared_ptr<const void> it still destroys a std::string, since the deleter was fixed when it
    // was made.
    v.owner = std::move(text);
  }
  // Bytes that came with an owner are used in place, without a copy. An empty job still sets the
  // optional and so counts as given.
  o.job = v.bytes;
  o.jobOwner = std::move(v.owner);
}

// Shares the owner instead of copying the bytes, which may be many megabytes.
OptionValue loadJob(const RenderOptions& o) {
  OptionValue v;
  v.unset = !o.job.has_value();
  if (o.job) {
    v.bytes = *o.job;
    v.owner = o.jobOwner;
  }
  return v;
}

// Stores the row's own name, so an unknown one silently becomes "native"; isChoice can tell the
// two apart beforehand.
void storeDialect(RenderOptions& o, OptionValue&& v) { o.dialect = readingNamed(v.text).name; }

// Looks the name up again because dialect is a plain string that can be set without storeDialect.
OptionValue loadDialect(const RenderOptions& o) {
  OptionValue v;
  v.text = readingNamed(o.dialect).name;
  return v;
}

// The null must stay last, as isChoice and choicesText walk up to it. storeTiming and loadTiming
// spell the same names and have to change with this list.
constexpr const char* kTimings[] = {"estimate", "firmware", nullptr};

void storeTiming(RenderOptions& o, OptionValue&& v) {
  o.timing = v.text == "firmware" ? TimingChoice::Firmware : TimingChoice::Estimate;
}

OptionValue loadTiming(const RenderOptions& o) {
  OptionValue v;
  v.text = o.timing == TimingChoice::Firmware ? "firmware" : "estimate";
  return v;
}

// maxPixels from the caller's number: truncated; 0 and infinity for no
// limit; NaN and negative values keep the default.
void storeMaxPixels(RenderOptions& o, OptionValue&& v) { o.maxPixels = pixelLimit(v.number); }

// A double is exact for whole numbers up to 2^53, so a larger limit may load rounded. No limit
// loads as 0, which pixelLimit turns back into no limit.
OptionValue loadMaxPixels(const RenderOptions& o) {
  OptionValue v;
  v.number = static_cast<double>(o.maxPixels);
  return v;
}

// A row for a member; the tool's fields are filled in after it.
template <auto Member>
OptionEntry row(const char* name, OptionKind kind,
                OptionPresence presence = OptionPresence::IfPresent) {
  OptionEntry s;
  s.name = name;
  s.kind = kind;
  s.presence = presence;
  // Both functions come from the same Member, so a row cannot store to one field and load from
  // another.
  s.store = storeTo<Member>;
  s.load = loadFrom<Member>;
  return s;
}

// Like the helpers below, takes the entry by value and returns it, so that calls can be nested
// around row within one table line.
OptionEntry required(OptionEntry s, const char* missing, const char* valueName) {
  s.missing = missing;
  s.valueName = valueName;
  return s;
}

// Sets the value's name to "N"; a row that shows another, such as maxPower, must assign it after
// this call.
OptionEntry number(OptionEntry s, const char* flag, ValueRule rule, const char* want,
                   const char* help) {
  s.valueName = "N";
  s.tool = {flag, help};
  s.rule = rule;
  s.want = want;
  return s;
}

OptionEntry switchOn(OptionEntry s, const char* flag, const char* help) {
  s.valueName = "BOOL";
  s.tool = {flag, help};
  return s;
}

// Leaves tool without a flag: the option is true by default, so the tool only needs a switch that
// clears it.
OptionEntry switchOff(OptionEntry s, const char* flag, const char* help) {
  s.valueName = "BOOL";
  s.toolOff = {flag, help};
  return s;
}

// Without a third argument shownDefault becomes null, and the default value itself is shown.
OptionEntry named(OptionEntry s, const char* valueName, const char* shownDefault = nullptr) {
  s.valueName = valueName;
  s.shownDefault = shownDefault;
  return s;
}

using K = OptionKind;
using R = RenderOptions;

// The job's bytes, then the options of the call's own table, then this
// module's (`header`, `fastPng`, then those of the standard reading). The binding reads them in
// this order, each once.
std::vector<OptionEntry> makeTable() {
  return {
      // First: whether the job is given in memory decides whether `input`
      // is required. The command-line tool reads jobs from files only.
      [] {
        OptionEntry s;
        s.name = "job";
        s.kind = K::Bytes;
        s.store = storeJob;
        s.load = loadJob;
        s.insteadOf = "input";
        s.shownDefault = "none";
        s.valueName = "BYTES";
        return s;
      }(),
      required(row<&R::input>("input", K::String, OptionPresence::Required),
               "Error: requires an input filename", "JOB"),
      required(row<&R::output>("output", K::String, OptionPresence::Required),
               "Error: requires an out filename", "OUT.png"),
      named(row<&R::material>("material", K::String, OptionPresence::Always), "PATH", "—"),
      number(row<&R::density>("density", K::Number), "--density", ValueRule::Positive,
             "a number above 0", "pixels per job unit"),
      number(row<&R::strokeWidth>("strokeWidth", K::Number), "--stroke-width",
             ValueRule::NonNegative, "a number of 0 or more",
             "side of a line's square footprint in job units"),
      named(row<&R::verbose>("verbose", K::Boolean), "BOOL"),
      switchOn(row<&R::fastDetectBounds>("fastDetectBounds", K::Boolean), "--bounds-only",
               "only find the drawn bounds and count the lines; no picture is written"),
      number(row<&R::clipMargin>("clipMargin", K::Number), "--clip-margin",
             ValueRule::WholeNonNegative, "a whole number of pixels, 0 or more",
             "white border in pixels around the cropped picture"),
      number(row<&R::drawPointMode>("drawPointMode", K::Int32), "--draw-point-mode",
             ValueRule::Whole, "a whole number",
             "pixel rule: 2 sharp, 0 coverage darkening, other values coverage with overwrite"),
      switchOn(row<&R::isMaterialMode>("isMaterialMode", K::Boolean), "--material-mode",
               "use the feed-dependent grey-level rule"),
      number(row<&R::sharpThreshold>("sharpThreshold", K::Number), "--sharp-threshold",
             ValueRule::NonNegative, "a number of 0 or more",
             "edge threshold of the sharp rule in pixels"),
      switchOff(row<&R::clipImage>("clipImage", K::Boolean), "--no-clip",
                "keep the whole canvas instead of cropping to the drawing"),
      switchOff(row<&R::autoAbs>("autoAbs", K::Boolean), "--no-auto-abs",
                "take negative X and Y values as they stand in absolute mode"),
      [] {
        // The value reaches the store function already converted to JSON text, so the plain string
        // version of storeTo serves this kind too.
        OptionEntry s = named(row<&R::header>("header", K::Header), "JSON", "none");
        s.tool = {"--header",
                  "a JSON object taken as a header line before the job's first line, e.g. "
                  R"('{"renderSize":{"x":0,"y":0,"w":100,"h":80},"powerFactor":1}')"};
        return s;
      }(),
      switchOn(row<&R::fastPng>("fastPng", K::Boolean), "--fast-png",
               "write an 8-bit grey PNG with a faster encoder"),
      [] {
        OptionEntry s;
        s.name = "dialect";
        s.kind = K::Choice;
        s.store = storeDialect;
        s.load = loadDialect;
        // These pointers lead into statics of the reading list. They are completed while the table
        // is being built, and are therefore destroyed after it.
        s.choices = readingNames();
        s.shownDefault = "'native'";
        s.valueName = readingNamesText();
        s.tool = {"--dialect", readingsHelp()};
        return s;
      }(),
      [] {
        OptionEntry s = number(row<&R::maxPower>("maxPower", K::Number), "--max-power",
                               ValueRule::NonNegative, "a number of 0 or more",
                               "the S that burns black in the grbl reading; 0: the job's $30, "
                               "else its largest burning S");
        s.valueName = "S";
        s.shownDefault = "the job's $30, else its largest burning S";
        return s;
      }(),
      [] {
        OptionEntry s = number(row<&R::rapidFeed>("rapidFeed", K::Number), "--rapid-feed",
                               ValueRule::Positive, "a number above 0",
                               "feed of G0 moves in the grbl reading, in mm/min");
        s.valueName = "F";
        return s;
      }(),
      [] {
        // Fills both arguments because there are three states: one switch stores true, the other
        // false, and with neither the reading decides.
        OptionEntry s = named(row<&R::flipY>("flipY", K::MaybeBoolean), "BOOL",
                              "false in 'native', true in 'grbl'");
        s.tool = {"--flip-y",
                  "mirror the picture so that the largest Y is on top (the default "
                  "of the grbl reading)"};
        s.toolOff = {"--no-flip-y",
                     "keep the largest Y at the bottom (the default of the native "
                     "reading)"};
        return s;
      }(),
      [] {
        // Cannot use row, as the number has to pass through pixelLimit. The tool's flag stays
        // null.
        OptionEntry s;
        s.name = "maxPixels";
        s.kind = K::Number;
        s.store = storeMaxPixels;
        s.load = loadMaxPixels;
        s.valueName = "N";
        return s;
      }(),
      switchOn(row<&R::fit>("fit", K::Boolean), "--fit",
               "render on a canvas of the drawn bounds plus the margin, found by a first pass"),
      number(row<&R::maxSize>("maxSize", K::Number), "--max-size", ValueRule::WholeNonNegative,
             "a whole number of pixels, 0 or more",
             "longest side of the written picture in pixels, lowering the density to keep within "
             "it; 0: no limit"),
      [] {
        // Stored without regard to the dialect; makeTiming weighs the two together when the run
        // starts, so they may be given in either order.
        OptionEntry s;
        s.name = "timing";
        s.kind = K::Choice;
        s.store = storeTiming;
        s.load = loadTiming;
        s.choices = kTimings;
        s.shownDefault = "'estimate'";
        s.valueName = "TIMING";
        s.tool = {"--timing",
                  "estimate or firmware; in the 'grbl' dialect firmware times the job as the "
                  "machine's firmware "
                  "plans and steps it (see --machine)"};
        return s;
      }(),
      [] {
        // Kept as text here; readingSetup hands it on to the reading.
        OptionEntry s = named(row<&R::machine>("machine", K::Header), "SETTINGS", "the firmware's");
        s.tool = {"--machine",
                  "the machine's settings for --timing firmware, e.g. '$110=5000,$120=500' "
                  "(rates in mm/min, accelerations in mm/s^2)"};
        return s;
      }(),
  };
}

}  // namespace

uint64_t pixelLimit(double value) {
  // Written as a negation because NaN fails every ordered comparison: with value < 0 it would slip
  // through to the cast.
  if (!(value >= 0)) return kDefaultMaxPixels;
  // 2^64 is the first double too large for uint64_t, and casting it would be undefined behaviour.
  // Infinity is caught here as well.
  if (value >= 0x1p64) return 0;
  // 2.9 becomes 2, and 0.5 becomes 0, which means no limit.
  return static_cast<uint64_t>(value);
}

const std::vector<OptionEntry>& optionTable() {
  static const std::vector<OptionEntry> table = makeTable();
  return table;
}

// The match is exact and case-sensitive. An entry without choices has a null list, so every text
// gives false.
bool isChoice(const OptionEntry& entry, const std::string& text) {
  for (const char* const* c = entry.choices; c && *c; ++c) {
    if (text == *c) return true;
  }
  return false;
}

std::string choicesText(const OptionEntry& entry, const char* quote) {
  std::string text;
  for (const char* const* c = entry.choices; c && *c; ++c) {
    // c[1] can be read because *c is not the terminator. It is null only at the last name, so
    // three names give "'a', 'b' or 'c'", and a single one gets no separator.
    if (!text.empty()) text += c[1] ? ", " : " or ";
    text += std::string(quote) + *c + quote;
  }
  return text;
}

// The switch has no default case, which lets a compiler warn when a new kind is not named here.
// The empty string after it is for a value that is no enumerator.
const char* nameOf(OptionKind kind) {
  switch (kind) {
    case OptionKind::String:
      return "string";
    case OptionKind::Number:
      return "number";
    case OptionKind::Int32:
      return "int32";
    case OptionKind::Boolean:
      return "boolean";
    case OptionKind::MaybeBoolean:
      return "maybeBoolean";
    case OptionKind::Choice:
      return "choice";
    case OptionKind::Header:
      return "header";
    case OptionKind::Bytes:
      return "bytes";
  }
  return "";
}

const char* nameOf(OptionPresence presence) {
  switch (presence) {
    case OptionPresence::Required:
      return "required";
    case OptionPresence::Always:
      return "always";
    case OptionPresence::IfPresent:
      // The default of both OptionEntry and row, so only input, output and material show something
      // else.
      return "ifPresent";
  }
  return "";
}

const char* nameOf(ValueRule rule) {
  switch (rule) {
    case ValueRule::Any:
      // Also shown for entries that did not go through number, strings and booleans among them.
      return "any";
    case ValueRule::Positive:
      return "positive";
    case ValueRule::NonNegative:
      return "nonNegative";
    case ValueRule::Whole:
      return "whole";
    case ValueRule::WholeNonNegative:
      return "wholeNonNegative";
  }
  return "";
}
