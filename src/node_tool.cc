// The command-line tool's private seam: one object, `_tool` on the module
// (not enumerable, not exported by the package's index.js), with what only
// the tool needs: its stdout redirect, which can do nothing but point
// descriptor 1 at the null device and back, the option table it builds its
// arguments and help from, and the survey that explains a failed run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "node_binding.h"
#include "render_run.h"

using v8::Local;
using v8::Object;
using v8::Value;

namespace {

// The rendering prints its "input file : " line (and, when verbose, its
// diagnostics) with C stdio on file descriptor 1. The command-line tool keeps
// its own standard output for its summary or JSON, so it points descriptor 1
// at the null device around a call with these two. They take no descriptor
// and touch only descriptor 1 and the copy of it they keep themselves, so
// that nothing else of the process can be closed or redirected through
// them. Descriptor 1 is the process's, shared by every thread and Worker:
// the redirect is counted, and the last restore puts the copy back.
std::mutex redirectMutex;
int redirects = 0;     // redirectStdout calls not yet restored
int savedStdout = -1;  // descriptor 1 as it was before the first of them

// redirectStdout(): descriptor 1 to the null device until restoreStdout().
NAN_METHOD(RedirectStdout) {
  std::lock_guard<std::mutex> lock(redirectMutex);
  if (redirects > 0) {
    ++redirects;
    return;
  }
  std::fflush(stdout);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = sink < 0 ? -1 : fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(sink, 1) < 0) {
    if (saved >= 0) close(saved);
    if (sink >= 0) close(sink);
    Nan::ThrowError("laser-preview: cannot redirect standard output");
    return;
  }
  close(sink);
  savedStdout = saved;
  redirects = 1;
}

// restoreStdout(): descriptor 1 back as it was, once every redirect is undone.
NAN_METHOD(RestoreStdout) {
  std::lock_guard<std::mutex> lock(redirectMutex);
  if (redirects == 0) {
    Nan::ThrowError("laser-preview: standard output is not redirected");
    return;
  }
  if (--redirects > 0) return;
  std::fflush(stdout);
  if (dup2(savedStdout, 1) < 0) {
    ++redirects;
    Nan::ThrowError("laser-preview: cannot restore standard output");
    return;
  }
  close(savedStdout);
  savedStdout = -1;
}

void set(Local<Object> obj, const char* key, Local<Value> value) {
  Nan::Set(obj, Nan::New(key).ToLocalChecked(), value).Check();
}

Local<Value> textOrNull(const char* text) {
  if (!text) return Nan::Null();
  return Nan::New(text).ToLocalChecked();
}

// The option's default as a JS value of its kind.
Local<Value> defaultOf(const OptionEntry& entry) {
  const OptionValue v = entry.load(RenderOptions());
  switch (entry.kind) {
    case OptionKind::Number:
      return Nan::New(v.number);
    case OptionKind::Int32:
      return Nan::New(v.integer);
    case OptionKind::Boolean:
      return Nan::New(v.flag);
    case OptionKind::MaybeBoolean:
      if (v.unset) return Nan::Null();
      return Nan::New(v.flag);
    case OptionKind::Bytes:
      return Nan::Null();
    case OptionKind::String:
    case OptionKind::Choice:
    case OptionKind::Header:
      break;
  }
  return Nan::New(v.text).ToLocalChecked();
}

// A Choice option's values as an array; null for other kinds.
Local<Value> choicesOf(const OptionEntry& entry) {
  if (!entry.choices) return Nan::Null();
  Local<v8::Array> values = Nan::New<v8::Array>();
  uint32_t n = 0;
  for (const char* const* c = entry.choices; *c; ++c) {
    Nan::Set(values, n++, Nan::New(*c).ToLocalChecked()).Check();
  }
  return values;
}

// The option table as an array of plain objects, one per option in the order
// a call reads them.
Local<v8::Array> optionRows() {
  const std::vector<OptionEntry>& table = optionTable();
  Local<v8::Array> rows = Nan::New<v8::Array>(static_cast<int>(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionEntry& entry = table[i];
    Local<Object> row = Nan::New<Object>();
    set(row, "name", textOrNull(entry.name));
    set(row, "kind", textOrNull(nameOf(entry.kind)));
    set(row, "presence", textOrNull(nameOf(entry.presence)));
    set(row, "default", defaultOf(entry));
    set(row, "shownDefault", textOrNull(entry.shownDefault));
    set(row, "missing", textOrNull(entry.missing));
    set(row, "insteadOf", textOrNull(entry.insteadOf));
    set(row, "choices", choicesOf(entry));
    set(row, "valueName", textOrNull(entry.valueName));
    set(row, "flag", textOrNull(entry.tool.flag));
    set(row, "help", textOrNull(entry.tool.help));
    set(row, "offFlag", textOrNull(entry.toolOff.flag));
    set(row, "offHelp", textOrNull(entry.toolOff.help));
    set(row, "rule", textOrNull(nameOf(entry.rule)));
    set(row, "want", textOrNull(entry.want));
    Nan::Set(rows, static_cast<uint32_t>(i), row).Check();
  }
  return rows;
}

// survey(options) -> {opened, drawn, nothingDrawn, bounds, density,
// canvasWidth, canvasHeight}: what a run of these options would make, found
// by its first pass alone and without output, for the tool's message when a
// run fails; a bare string when a required option is missing.
NAN_METHOD(Survey) {
  RenderOptions options;
  if (!readReturningCall(info, &options)) return;
  setRenderLocale();
  const JobSurvey s = surveyJob(options);
  Local<Object> out = Nan::New<Object>();
  set(out, "opened", Nan::New(s.opened));
  set(out, "drawn", Nan::New(s.drawn));
  set(out, "nothingDrawn", textOrNull(s.drawn ? nullptr : s.nothingDrawn.c_str()));
  Local<Object> bounds = Nan::New<Object>();
  set(bounds, "left", Nan::New(s.bounds.left));
  set(bounds, "top", Nan::New(s.bounds.top));
  set(bounds, "right", Nan::New(s.bounds.right));
  set(bounds, "bottom", Nan::New(s.bounds.bottom));
  set(out, "bounds", bounds);
  set(out, "density", Nan::New(s.density));
  set(out, "canvasWidth", Nan::New(static_cast<double>(s.canvasWidth)));
  set(out, "canvasHeight", Nan::New(static_cast<double>(s.canvasHeight)));
  info.GetReturnValue().Set(out);
}

Local<Value> function(Nan::FunctionCallback call) {
  return Nan::GetFunction(Nan::New<v8::FunctionTemplate>(call)).ToLocalChecked();
}

}  // namespace

Local<Object> makeToolSeam() {
  Local<Object> seam = Nan::New<Object>();
  set(seam, "redirectStdout", function(RedirectStdout));
  set(seam, "restoreStdout", function(RestoreStdout));
  set(seam, "options", optionRows());
  set(seam, "survey", function(Survey));
  return seam;
}
