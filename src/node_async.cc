// toImage: the same run as toImageSync on the libuv thread pool. The options
// are read on the calling thread; the rendering runs on a pool thread, which
// touches nothing of V8 and only queues plain progress records; the promise
// is settled and onProgress called on the main thread.
#include <chrono>
#include <utility>

#include "node_binding.h"
#include "render_run.h"

using v8::Local;
using v8::Object;
using v8::Value;

namespace {

// What a pool thread hands to the main thread now and then.
struct Progress {
  double fraction;  // share of the job file read, below 1
  int32_t lines;    // lines taken so far
};

// A promise that cannot be settled (the isolate is going away) is left as it is.
void settle(v8::Maybe<bool> done) { (void)done.IsJust(); }

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// One toImage call on the thread pool. The options were read on the main
// thread; Execute runs the host-free rendering on a pool thread and only
// queues plain progress records; everything that touches V8 runs on the
// main thread.
class ToImageCall : public Nan::AsyncProgressQueueWorker<Progress> {
 public:
  // onProgress may be null (no progress wanted); the worker owns it.
  ToImageCall(Nan::Callback* onProgress, RenderOptions options,
              Local<v8::Promise::Resolver> resolver)
      : Nan::AsyncProgressQueueWorker<Progress>(onProgress, "laserPreview:toImage"),
        options_(std::move(options)),
        wantProgress_(onProgress != nullptr) {
    resolver_.Reset(resolver);
  }

  ~ToImageCall() override {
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

}  // namespace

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
  Nan::AsyncQueueWorker(new ToImageCall(callback, std::move(options), resolver));
}
