// The command-line tool's private seam: one object, `_tool` on the module
// (not enumerable, not exported by the package's index.js), with what only
// the tool needs: its stdout redirect and the option table it builds its
// arguments and help from.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "node_binding.h"

using v8::Local;
using v8::Object;
using v8::Value;

namespace {

// The rendering prints its "input file : " line (and, when verbose, its
// diagnostics) with C stdio on file descriptor 1. The command-line tool keeps
// its own standard output for its summary or JSON, so it points descriptor 1
// elsewhere around a call with these two.

// redirectStdout(fd) -> a duplicate of the old descriptor 1.
NAN_METHOD(RedirectStdout) {
  const int fd = Nan::To<int32_t>(info[0]).FromMaybe(-1);
  std::fflush(stdout);
  const int saved = fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(fd, 1) < 0) {
    if (saved >= 0) close(saved);
    Nan::ThrowError("laser-preview: cannot redirect standard output");
    return;
  }
  info.GetReturnValue().Set(saved);
}

// restoreStdout(saved): descriptor 1 back from the duplicate, which is closed.
NAN_METHOD(RestoreStdout) {
  const int saved = Nan::To<int32_t>(info[0]).FromMaybe(-1);
  std::fflush(stdout);
  if (saved < 0 || dup2(saved, 1) < 0) {
    Nan::ThrowError("laser-preview: cannot restore standard output");
    return;
  }
  close(saved);
}

void set(Local<Object> obj, const char* key, Local<Value> value) {
  Nan::Set(obj, Nan::New(key).ToLocalChecked(), value).Check();
}

Local<Value> textOrNull(const char* text) {
  if (!text) return Nan::Null();
  return Nan::New(text).ToLocalChecked();
}

// The option's default as a JS value of its kind.
Local<Value> defaultOf(const OptionSpec& spec) {
  const OptionValue v = spec.load(RenderOptions());
  switch (spec.kind) {
    case OptionKind::Number:
      return Nan::New(v.number);
    case OptionKind::Int32:
      return Nan::New(v.integer);
    case OptionKind::Boolean:
      return Nan::New(v.flag);
    case OptionKind::MaybeBoolean:
      if (v.unset) return Nan::Null();
      return Nan::New(v.flag);
    case OptionKind::String:
    case OptionKind::Choice:
    case OptionKind::Header:
      break;
  }
  return Nan::New(v.text).ToLocalChecked();
}

// A Choice option's values as an array; null for other kinds.
Local<Value> choicesOf(const OptionSpec& spec) {
  if (!spec.choices) return Nan::Null();
  Local<v8::Array> values = Nan::New<v8::Array>();
  uint32_t n = 0;
  for (const char* const* c = spec.choices; *c; ++c) {
    Nan::Set(values, n++, Nan::New(*c).ToLocalChecked()).Check();
  }
  return values;
}

// The option table as an array of plain objects, one per option in the order
// a call reads them.
Local<v8::Array> optionRows() {
  const std::vector<OptionSpec>& table = optionTable();
  Local<v8::Array> rows = Nan::New<v8::Array>(static_cast<int>(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionSpec& spec = table[i];
    Local<Object> row = Nan::New<Object>();
    set(row, "name", textOrNull(spec.name));
    set(row, "kind", textOrNull(nameOf(spec.kind)));
    set(row, "presence", textOrNull(nameOf(spec.presence)));
    set(row, "default", defaultOf(spec));
    set(row, "shownDefault", textOrNull(spec.shownDefault));
    set(row, "missing", textOrNull(spec.missing));
    set(row, "choices", choicesOf(spec));
    set(row, "valueName", textOrNull(spec.valueName));
    set(row, "flag", textOrNull(spec.tool.flag));
    set(row, "help", textOrNull(spec.tool.help));
    set(row, "offFlag", textOrNull(spec.toolOff.flag));
    set(row, "offHelp", textOrNull(spec.toolOff.help));
    set(row, "rule", textOrNull(nameOf(spec.rule)));
    set(row, "want", textOrNull(spec.want));
    Nan::Set(rows, static_cast<uint32_t>(i), row).Check();
  }
  return rows;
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
  return seam;
}
