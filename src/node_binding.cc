// The module's face to Node.js: registers the add-on, reads the options of
// toImageSync and toImage, runs the rendering (on the calling thread, or on
// the libuv thread pool for toImage) and turns its outcome into a JS value.
// Everything that touches NAN or V8 lives in this file; the rendering run
// itself never does, so it is safe on a pool thread.
#include <fcntl.h>
#include <nan.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "preview_renderer.h"
#include "render_options.h"
#include "render_result.h"
#include "render_run.h"

namespace {

using v8::Local;
using v8::Object;
using v8::Value;

// Every helper returns false when a getter or conversion of the caller's
// threw; the exception is then pending and the call must return at once.

bool has(Local<Object> opts, const char* key, bool* present) {
  return Nan::Has(opts, Nan::New(key).ToLocalChecked()).To(present);
}

bool get(Local<Object> opts, const char* key, Local<Value>* value) {
  return Nan::Get(opts, Nan::New(key).ToLocalChecked()).ToLocal(value);
}

// UTF-8 bytes of a string value, lone surrogates replaced.
std::string utf8Of(Local<v8::String> text) {
  Nan::Utf8String utf8(text);
  return utf8.length() > 0 ? std::string(*utf8, static_cast<size_t>(utf8.length())) : std::string();
}

// UTF-8 bytes of the value's string form, lone surrogates replaced. The whole
// text is kept, NUL characters included, so that the run can refuse a path
// with a NUL instead of opening a shorter one.
bool toText(Local<Value> value, std::string* out) {
  Local<v8::String> text;
  if (!Nan::To<v8::String>(value).ToLocal(&text)) return false;
  *out = utf8Of(text);
  return true;
}

// The `header` option: an object is turned into its JSON text here, on the
// calling thread; a string is taken as it is. Undefined and null mean no
// header. Anything else (a number, a boolean, a function, an object whose
// toJSON gives no JSON) is refused with a TypeError, since it could only be a
// mistake of the caller's.
bool toHeader(Local<Value> value, std::string* out) {
  if (value->IsNullOrUndefined()) return true;
  if (value->IsString()) {
    *out = utf8Of(value.As<v8::String>());
    return true;
  }
  const char* refused = "laser-preview: the header option must be an object or a JSON text";
  if (!value->IsObject() || value->IsFunction()) {
    Nan::ThrowTypeError(refused);
    return false;
  }
  Local<v8::String> text;
  // A cyclic object or a BigInt member throws here; the exception stays
  // pending like that of a throwing getter.
  if (!v8::JSON::Stringify(Nan::GetCurrentContext(), value).ToLocal(&text)) return false;
  *out = utf8Of(text);
  if (*out == "undefined") {  // toJSON() gave undefined: no JSON text at all
    Nan::ThrowTypeError(refused);
    return false;
  }
  return true;
}

// A Choice option: one of its values as a string; undefined and null leave
// it as it is. Anything else is refused with a TypeError, as a mistake of the
// caller's (no string conversion is tried).
bool toChoice(const OptionSpec& spec, Local<Value> value, std::string* out, bool* given) {
  if (value->IsNullOrUndefined()) {
    *given = false;
    return true;
  }
  if (value->IsString()) *out = utf8Of(value.As<v8::String>());
  if (!value->IsString() || !isChoice(spec, *out)) {
    const std::string refused =
        "laser-preview: the " + std::string(spec.name) + " option must be " + choicesText(spec, "'");
    Nan::ThrowTypeError(refused.c_str());
    return false;
  }
  return true;
}

// The value of one option converted by its kind. *given is cleared when the
// value leaves the option as it is (a header of null, a dialect of
// undefined, ...).
bool convert(const OptionSpec& spec, Local<Value> value, OptionValue* out, bool* given) {
  *given = true;
  switch (spec.kind) {
    case OptionKind::String:
      return toText(value, &out->text);
    case OptionKind::Number:
      return Nan::To<double>(value).To(&out->number);
    case OptionKind::Int32: {
      double number = 0.0;
      if (!Nan::To<double>(value).To(&number)) return false;
      out->integer = truncToInt32(number);
      return true;
    }
    case OptionKind::Boolean:
      return Nan::To<bool>(value).To(&out->flag);
    case OptionKind::MaybeBoolean:
      *given = !value->IsUndefined();
      return !*given || Nan::To<bool>(value).To(&out->flag);
    case OptionKind::Choice:
      return toChoice(spec, value, &out->text, given);
    case OptionKind::Header:
      *given = !value->IsNullOrUndefined();
      return toHeader(value, &out->text);
  }
  return false;
}

// Reads the options by the option table, each once and in its order: first
// the presence of the required ones, then every value. Leaves *missing set
// to the bare error text when a required option is absent.
bool readOptions(Local<Object> opts, RenderOptions* o, const char** missing) {
  const std::vector<OptionSpec>& table = optionTable();
  bool present = false;
  for (const OptionSpec& spec : table) {
    if (spec.presence != OptionPresence::Required) continue;
    if (!has(opts, spec.name, &present)) return false;
    if (!present) {
      *missing = spec.missing;
      return true;
    }
  }
  for (const OptionSpec& spec : table) {
    if (spec.presence == OptionPresence::IfPresent) {
      if (!has(opts, spec.name, &present)) return false;
      if (!present) continue;
    }
    Local<Value> value;
    OptionValue converted;
    bool given = true;
    if (!get(opts, spec.name, &value) || !convert(spec, value, &converted, &given)) return false;
    if (given) spec.store(*o, std::move(converted));
  }
  return true;
}

// The options argument of either call. No argument, undefined or null: an
// empty options object. False with an exception pending when a getter or
// conversion of the caller's threw.
bool readCall(Local<Value> arg, RenderOptions* o, const char** missing) {
  Local<Object> opts;
  if (arg->IsNullOrUndefined()) {
    opts = Nan::New<Object>();
  } else if (!Nan::To<Object>(arg).ToLocal(&opts)) {
    return false;
  }
  return readOptions(opts, o, missing);
}

// Sets one property; false (exception pending) if a setter of the caller's
// on Object.prototype threw.
bool put(Local<Object> obj, const char* key, Local<Value> value) {
  return Nan::Set(obj, Nan::New(key).ToLocalChecked(), value).IsJust();
}

Local<Value> valueOf(const ResultField& f) {
  switch (f.kind) {
    case ResultField::Kind::Boolean:
      return Nan::New(f.flag);
    case ResultField::Kind::Number:
      return Nan::New(f.number);
    case ResultField::Kind::Integer:
      return Nan::New(static_cast<double>(f.integer));
    case ResultField::Kind::Text:
      return Nan::New(f.text.data(), static_cast<int>(f.text.size())).ToLocalChecked();
    case ResultField::Kind::Object:
      break;
  }
  return Nan::Undefined();
}

// The object of the fields [begin, end). The objects among its members are
// made whole first, then its own members are set in order. Empty when a
// property could not be set.
Nan::MaybeLocal<Object> makeObject(const ResultField* begin, const ResultField* end) {
  std::vector<Local<Object>> inner;
  for (const ResultField* f = begin; f < end; f += 1 + f->members) {
    if (f->kind != ResultField::Kind::Object) continue;
    Local<Object> member;
    if (!makeObject(f + 1, f + 1 + f->members).ToLocal(&member)) return Nan::MaybeLocal<Object>();
    inner.push_back(member);
  }
  Local<Object> obj = Nan::New<Object>();
  size_t next = 0;
  for (const ResultField* f = begin; f < end; f += 1 + f->members) {
    Local<Value> value = f->kind == ResultField::Kind::Object ? Local<Value>(inner[next++])
                                                              : valueOf(*f);
    if (!put(obj, f->key, value)) return Nan::MaybeLocal<Object>();
  }
  return obj;
}

// The failure object or the success object, keys in the documented order.
// Empty when a property could not be set.
Nan::MaybeLocal<Object> makeResult(const RenderOptions& o, const RenderResult& r) {
  const std::vector<ResultField> fields = resultFields(o, r);
  return makeObject(fields.data(), fields.data() + fields.size());
}

NAN_METHOD(ToImageSync) {
  setRenderLocale();

  RenderOptions options;
  const char* missing = nullptr;
  if (!readCall(info[0], &options, &missing)) return;
  if (missing) {
    info.GetReturnValue().Set(Nan::New(missing).ToLocalChecked());
    return;
  }

  RenderResult result = renderJob(options);

  Local<Object> value;
  if (makeResult(options, result).ToLocal(&value)) info.GetReturnValue().Set(value);
}

// --- toImage: the same run on the thread pool ------------------------------

// What a pool thread hands to the main thread now and then.
struct Progress {
  double fraction;  // share of the job file read, below 1
  int32_t lines;    // lines taken so far
};

// A promise that cannot be settled (the isolate is going away) is left as it is.
void settle(v8::Maybe<bool> done) { (void)done.IsJust(); }

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// One toImage call. The options were read on the main thread; Execute runs
// the host-free rendering on a pool thread and only queues plain progress
// records; everything that touches V8 runs on the main thread.
class RenderWorker : public Nan::AsyncProgressQueueWorker<Progress> {
 public:
  // onProgress may be null (no progress wanted); the worker owns it.
  RenderWorker(Nan::Callback* onProgress, RenderOptions options,
               Local<v8::Promise::Resolver> resolver)
      : Nan::AsyncProgressQueueWorker<Progress>(onProgress, "laserPreview:toImage"),
        options_(std::move(options)),
        wantProgress_(onProgress != nullptr) {
    resolver_.Reset(resolver);
  }

  ~RenderWorker() override {
    resolver_.Reset();
    thrown_.Reset();
  }

  void Execute(const ExecutionProgress& progress) override {
    if (!wantProgress_) {
      result_ = renderJob(options_);
      return;
    }
    // The run reports every 65536 lines; pass on at most one report per
    // interval. The end (fraction 1) is reported by the main thread once
    // the run is over, so a report that has reached the end is dropped here.
    auto last = std::chrono::steady_clock::now();
    result_ = renderJob(options_, [&](uint64_t bytesRead, uint64_t fileSize, int32_t lines) {
      if (fileSize == 0 || bytesRead >= fileSize) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - last < kProgressInterval) return;
      last = now;
      const Progress p{static_cast<double>(bytesRead) / static_cast<double>(fileSize), lines};
      progress.Send(&p, 1);
    });
  }

  void HandleProgressCallback(const Progress* data, size_t count) override {
    Nan::HandleScope scope;
    for (size_t i = 0; i < count; ++i) report(data[i].fraction, data[i].lines);
  }

  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    // A callback scope, so that the promise's reactions (and process.nextTick
    // callbacks) run when this returns rather than at some later callback.
    node::CallbackScope callbackScope(isolate, Nan::New(persistentHandle), *async_resource);
    Local<v8::Context> context = Nan::GetCurrentContext();
    Local<v8::Promise::Resolver> resolver = Nan::New(resolver_);

    report(1.0, result_.totalLines);
    if (!thrown_.IsEmpty()) {
      settle(resolver->Reject(context, Nan::New(thrown_)));
      return;
    }
    Nan::TryCatch tryCatch;
    Local<Object> value;
    if (makeResult(options_, result_).ToLocal(&value)) {
      settle(resolver->Resolve(context, value));
    } else if (tryCatch.HasCaught() && tryCatch.CanContinue()) {
      // A setter of the caller's on Object.prototype threw.
      settle(resolver->Reject(context, tryCatch.Exception()));
    }
  }

 private:
  // Calls onProgress(fraction, lines). If it throws, it is not called again
  // and the promise is rejected with that exception once the run is over.
  void report(double fraction, int32_t lines) {
    if (!callback || !thrown_.IsEmpty()) return;
    Nan::TryCatch tryCatch;
    Local<Value> argv[] = {Nan::New(fraction), Nan::New(lines)};
    // Outside a callback scope node's MakeCallback may hand back a value even
    // when the function threw, so the catch alone decides.
    (void)callback->Call(2, argv, async_resource);
    if (tryCatch.HasCaught() && tryCatch.CanContinue()) thrown_.Reset(tryCatch.Exception());
  }

  RenderOptions options_;
  RenderResult result_;
  const bool wantProgress_;
  Nan::Persistent<v8::Promise::Resolver> resolver_;
  Nan::Persistent<Value> thrown_;
};

// toImage(options[, onProgress]) -> Promise. The options are read here, on
// the calling thread, exactly as toImageSync reads them; an exception of a
// getter of the caller's, a header that is neither object nor text, or an
// onProgress that is not a function rejects the promise instead of being
// thrown. A render failure resolves to the failure object.
NAN_METHOD(ToImage) {
  Local<v8::Context> context = Nan::GetCurrentContext();
  Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  info.GetReturnValue().Set(resolver->GetPromise());

  setRenderLocale();

  Local<Value> onProgress = info[1];
  if (!onProgress->IsNullOrUndefined() && !onProgress->IsFunction()) {
    settle(resolver->Reject(context,
                            Nan::TypeError("laser-preview: onProgress must be a function")));
    return;
  }

  RenderOptions options;
  const char* missing = nullptr;
  {
    Nan::TryCatch tryCatch;
    if (!readCall(info[0], &options, &missing)) {
      if (tryCatch.HasCaught() && tryCatch.CanContinue()) {
        settle(resolver->Reject(context, tryCatch.Exception()));
      } else {
        tryCatch.ReThrow();  // the isolate is being terminated
      }
      return;
    }
  }
  if (missing) {
    settle(resolver->Resolve(context, Nan::New(missing).ToLocalChecked()));
    return;
  }

  Nan::Callback* callback =
      onProgress->IsFunction() ? new Nan::Callback(onProgress.As<v8::Function>()) : nullptr;
  Nan::AsyncQueueWorker(new RenderWorker(callback, std::move(options), resolver));
}

// --- standard output of the command-line tool -------------------------------

// The rendering prints its "input file : " line (and, when verbose, its
// diagnostics) with C stdio on file descriptor 1. The command-line tool keeps
// its own standard output for its summary or JSON, so it points descriptor 1
// elsewhere around a call with these two. Not part of the module's API.

// _redirectStdout(fd) -> a duplicate of the old descriptor 1.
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

// _restoreStdout(saved): descriptor 1 back from the duplicate, which is closed.
NAN_METHOD(RestoreStdout) {
  const int saved = Nan::To<int32_t>(info[0]).FromMaybe(-1);
  std::fflush(stdout);
  if (saved < 0 || dup2(saved, 1) < 0) {
    Nan::ThrowError("laser-preview: cannot restore standard output");
    return;
  }
  close(saved);
}

void exportFunction(Local<Object> target, const char* name, Nan::FunctionCallback call) {
  Nan::Set(target, Nan::New(name).ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(call)).ToLocalChecked());
}

NAN_MODULE_INIT(Init) {
  exportFunction(target, "toImageSync", ToImageSync);
  exportFunction(target, "toImage", ToImage);
  exportFunction(target, "_redirectStdout", RedirectStdout);
  exportFunction(target, "_restoreStdout", RestoreStdout);
}

}  // namespace

NODE_MODULE(addon, Init)
