// toImage and toBuffer: the runs of toImageSync and toBufferSync on the libuv
// thread pool. The options
// are read on the calling thread; the rendering runs on a pool thread, which
// touches nothing of V8 and only queues plain progress records; the promise
// is settled and onProgress called on the main thread. A call can be stopped
// by an AbortSignal, and every call of an environment (the main thread's or
// a Worker's) is stopped when that environment ends.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "node_binding.h"
#include "render_run.h"

using v8::Context;
using v8::Function;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::Value;

namespace {

// A pointer of ours held by a JavaScript value. From V8 14 on the engine asks
// for a type tag; the default tag is the one for an embedder that uses none.
Local<v8::External> wrapPointer(Isolate* isolate, void* pointer) {
#if V8_MAJOR_VERSION >= 14
  return v8::External::New(isolate, pointer, v8::kExternalPointerTypeTagDefault);
#else
  return v8::External::New(isolate, pointer);
#endif
}

// The pointer that wrapPointer wrapped.
void* pointerIn(Local<Value> wrapped) {
#if V8_MAJOR_VERSION >= 14
  return wrapped.As<v8::External>()->Value(v8::kExternalPointerTypeTagDefault);
#else
  return wrapped.As<v8::External>()->Value();
#endif
}

class ToImageCall;

// What a pool thread hands to the main thread now and then.
struct Progress {
  double fraction;  // share of the job file read, below 1
  int32_t lines;    // lines taken so far
};

// A promise that cannot be settled (the isolate is going away) is left as it is.
void settle(v8::Maybe<bool> done) { (void)done.IsJust(); }

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr const char* kNotASignal =
    "laser-preview: signal must be an AbortSignal (an object with aborted and "
    "addEventListener)";

// The toImage calls of one environment that have not ended, and what stops
// them when the environment ends. Node runs the environment's clean-up hooks
// when a Worker is terminated or exits and when the main thread's loop ends;
// they stop every call and hold the environment until each call's work has
// come back and its handles are closed (the loop cannot be closed before).
// At process.exit on the main thread only the exit hooks run, and the
// process then waits for the thread pool: stopping every call is enough.
class CallRegistry {
 public:
  explicit CallRegistry(Local<Context> context);
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;

  uint64_t add(ToImageCall* call);
  // After the call has settled and freed its handles.
  void remove(ToImageCall* call);
  ToImageCall* callWithId(uint64_t id) const;
  uv_loop_t* loop() const { return loop_; }
  // The environment is ending: no JavaScript runs any more.
  bool ending() const { return ending_; }

 private:
  static void onCleanup(void* self, void (*done)(void*), void* doneArg);
  static void onExit(void* self);
  void stopAll();
  // One of the two hooks is through with the registry; the last one frees it.
  void release();

  uv_loop_t* loop_;
  std::vector<std::pair<uint64_t, ToImageCall*>> calls_;
  uint64_t nextId_ = 1;
  bool ending_ = false;
  int hooks_ = 2;                  // onCleanup and onExit, until each is through
  void (*done_)(void*) = nullptr;  // the clean-up hook's end, called once calls_ is empty
  void* doneArg_ = nullptr;
  node::AsyncCleanupHookHandle cleanup_;
};

// One toImage call. The options were read on the main thread; the work
// request runs the host-free rendering on a pool thread, which only sets
// result_ and queues progress records; everything that touches V8 runs on
// the main thread, and none of it once the environment is ending.
class ToImageCall {
 public:
  ToImageCall(CallRegistry* registry, CallTarget target, RenderOptions options,
              Local<v8::Promise::Resolver> resolver, Local<Value> onProgress, Local<Object> signal);
  ~ToImageCall();

  // Queues the work; false (nothing queued) when the thread pool refused it.
  bool queue();
  // Also registers the abort listener when there is a signal; false with an
  // exception pending when addEventListener threw.
  bool listen(Local<Context> context);
  // The signal fired: the run stops at its next line, a call still queued
  // is taken off the queue.
  void abort();
  // The environment is ending: as abort, and no JavaScript is called.
  void stopForExit();

 private:
  static void execute(uv_work_t* req);
  static void afterExecute(uv_work_t* req, int status);
  static void onProgressSent(uv_async_t* handle);

  void render();
  void deliverProgress();
  void settleOnMainThread(bool cancelled);
  // Calls onProgress(fraction, lines). If it throws, it is not called again
  // and the promise is rejected with that exception once the run is over.
  void report(double fraction, int32_t lines);
  void forgetSignal(Local<Context> context);
  // Frees the call once its progress handle, if any, is closed.
  void dispose();

  CallRegistry* registry_;
  uint64_t id_;
  // The call as async_hooks see it: the promise's reactions and onProgress
  // run in its scope.
  v8::Global<Object> resource_;
  node::async_context asyncContext_;
  CallTarget target_;
  RenderOptions options_;
  RenderResult result_;
  std::vector<uint8_t> png_;  // the picture of a call to memory
  std::atomic<bool> stop_{false};
  bool aborted_ = false;  // the signal fired (main thread)
  uv_work_t work_{};      // zeroed: uv_cancel of a request never queued does nothing
  uv_async_t progressHandle_{};
  bool haveProgressHandle_ = false;
  std::mutex progressMutex_;
  std::vector<Progress> progress_;  // reports not yet delivered, under progressMutex_
  v8::Global<v8::Promise::Resolver> resolver_;
  v8::Global<Function> onProgress_;
  v8::Global<Object> signal_;
  v8::Global<Function> listener_;
  v8::Global<Value> thrown_;
};

// The abort listener's data: [registry, call id]. A call that has ended is
// no longer found, so a late event finds nothing to stop.
void OnAbort(const v8::FunctionCallbackInfo<Value>& info) {
  Local<Context> context = info.GetIsolate()->GetCurrentContext();
  Local<v8::Array> data = info.Data().As<v8::Array>();
  Local<Value> registry, id;
  if (!data->Get(context, 0).ToLocal(&registry) || !data->Get(context, 1).ToLocal(&id)) return;
  auto* calls = static_cast<CallRegistry*>(pointerIn(registry));
  if (ToImageCall* call = calls->callWithId(static_cast<uint64_t>(id.As<v8::Number>()->Value()))) {
    call->abort();
  }
}

// Defines a data property on an object of our own making.
void define(Local<Context> context, Local<Object> obj, const char* key, Local<Value> value) {
  (void)obj->CreateDataProperty(context, Nan::New(key).ToLocalChecked(), value).IsJust();
}

// The error an aborted call rejects with: a DOMException named AbortError,
// as Node's own promise APIs give, with the signal's reason as its cause.
Local<Value> abortError(Local<Context> context, Local<Value> reason) {
  Local<v8::String> message = Nan::New("The operation was aborted").ToLocalChecked();
  Local<v8::String> name = Nan::New("AbortError").ToLocalChecked();
  Local<Object> init = Nan::New<Object>();
  define(context, init, "name", name);
  define(context, init, "cause", reason);
  Local<Value> ctor;
  Local<Object> error;
  Nan::TryCatch tryCatch;
  if (context->Global()->Get(context, Nan::New("DOMException").ToLocalChecked()).ToLocal(&ctor) &&
      ctor->IsFunction()) {
    Local<Value> argv[] = {message, init};
    if (ctor.As<Function>()->NewInstance(context, 2, argv).ToLocal(&error)) return error;
  }
  // No DOMException in this context: an Error of that name.
  error = v8::Exception::Error(message).As<Object>();
  define(context, error, "name", name);
  define(context, error, "cause", reason);
  return error;
}

// signal.reason, or undefined when it cannot be read.
Local<Value> reasonOf(Local<Context> context, Local<Object> signal) {
  Nan::TryCatch tryCatch;
  Local<Value> reason;
  if (signal.IsEmpty() ||
      !signal->Get(context, Nan::New("reason").ToLocalChecked()).ToLocal(&reason)) {
    return Nan::Undefined();
  }
  return reason;
}

// --- CallRegistry --------------------------------------------------------------

CallRegistry::CallRegistry(Local<Context> context)
    : loop_(node::GetCurrentEventLoop(Isolate::GetCurrent())) {
  cleanup_ = node::AddEnvironmentCleanupHook(Isolate::GetCurrent(), onCleanup, this);
  node::AtExit(node::GetCurrentEnvironment(context), onExit, this);
}

uint64_t CallRegistry::add(ToImageCall* call) {
  calls_.emplace_back(nextId_, call);
  return nextId_++;
}

void CallRegistry::remove(ToImageCall* call) {
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(),
                              [call](const auto& entry) { return entry.second == call; }),
               calls_.end());
  if (calls_.empty() && done_) {
    void (*done)(void*) = done_;
    void* arg = doneArg_;
    done_ = nullptr;
    release();  // may free this registry
    done(arg);
  }
}

ToImageCall* CallRegistry::callWithId(uint64_t id) const {
  for (const auto& entry : calls_) {
    if (entry.first == id) return entry.second;
  }
  return nullptr;
}

void CallRegistry::stopAll() {
  ending_ = true;
  for (const auto& entry : calls_) entry.second->stopForExit();
}

void CallRegistry::onCleanup(void* self, void (*done)(void*), void* doneArg) {
  auto* registry = static_cast<CallRegistry*>(self);
  registry->stopAll();
  if (registry->calls_.empty()) {
    registry->release();
    done(doneArg);
    return;
  }
  // The loop goes on running while the hook is pending: the calls' work
  // comes back there, and the last one to end calls done.
  registry->done_ = done;
  registry->doneArg_ = doneArg;
}

void CallRegistry::onExit(void* self) {
  auto* registry = static_cast<CallRegistry*>(self);
  registry->stopAll();
  registry->release();
}

void CallRegistry::release() {
  if (--hooks_ == 0) delete this;
}

// --- ToImageCall ---------------------------------------------------------------

ToImageCall::ToImageCall(CallRegistry* registry, CallTarget target, RenderOptions options,
                         Local<v8::Promise::Resolver> resolver, Local<Value> onProgress,
                         Local<Object> signal)
    : registry_(registry), id_(registry->add(this)), target_(target), options_(std::move(options)) {
  Isolate* isolate = v8::Isolate::GetCurrent();
  Local<Object> resource = Nan::New<Object>();
  resource_.Reset(isolate, resource);
  asyncContext_ = node::EmitAsyncInit(isolate, resource,
                                      target == CallTarget::Memory ? "laserPreview:toBuffer"
                                                                   : "laserPreview:toImage");
  options_.stop = &stop_;
  if (target == CallTarget::Memory) options_.pngMemory = &png_;
  work_.data = this;
  resolver_.Reset(isolate, resolver);
  if (onProgress->IsFunction()) onProgress_.Reset(isolate, onProgress.As<Function>());
  if (!signal.IsEmpty()) signal_.Reset(isolate, signal);
}

ToImageCall::~ToImageCall() {
  // Once the environment is ending there are no async hooks left to tell.
  if (!registry_->ending()) node::EmitAsyncDestroy(v8::Isolate::GetCurrent(), asyncContext_);
  registry_->remove(this);
}

bool ToImageCall::queue() {
  if (!onProgress_.IsEmpty()) {
    if (uv_async_init(registry_->loop(), &progressHandle_, onProgressSent) != 0) return false;
    progressHandle_.data = this;
    haveProgressHandle_ = true;
  }
  if (uv_queue_work(registry_->loop(), &work_, execute, afterExecute) != 0) {
    dispose();
    return false;
  }
  return true;
}

bool ToImageCall::listen(Local<Context> context) {
  if (signal_.IsEmpty()) return true;
  Isolate* isolate = Isolate::GetCurrent();
  Local<Object> signal = signal_.Get(isolate);
  Local<v8::Array> data = v8::Array::New(isolate, 2);
  Local<Function> listener;
  Local<Value> add;
  if (data->Set(context, 0, wrapPointer(isolate, registry_)).IsNothing() ||
      data->Set(context, 1, Nan::New(static_cast<double>(id_))).IsNothing() ||
      !Function::New(context, OnAbort, data, 1, v8::ConstructorBehavior::kThrow)
           .ToLocal(&listener) ||
      !signal->Get(context, Nan::New("addEventListener").ToLocalChecked()).ToLocal(&add)) {
    return false;
  }
  if (!add->IsFunction()) {
    Nan::ThrowTypeError(kNotASignal);
    return false;
  }
  Local<Object> once = Nan::New<Object>();
  if (once->CreateDataProperty(context, Nan::New("once").ToLocalChecked(), Nan::True())
          .IsNothing()) {
    return false;
  }
  Local<Value> argv[] = {Nan::New("abort").ToLocalChecked(), listener, once};
  if (add.As<Function>()->Call(context, signal, 3, argv).IsEmpty()) return false;
  listener_.Reset(isolate, listener);
  return true;
}

void ToImageCall::abort() {
  if (aborted_) return;
  aborted_ = true;
  stop_.store(true);
  // A call still waiting for a pool thread comes back at once, cancelled.
  (void)uv_cancel(reinterpret_cast<uv_req_t*>(&work_));
}

void ToImageCall::stopForExit() {
  stop_.store(true);
  (void)uv_cancel(reinterpret_cast<uv_req_t*>(&work_));
}

void ToImageCall::execute(uv_work_t* req) { static_cast<ToImageCall*>(req->data)->render(); }

void ToImageCall::render() {
  if (!haveProgressHandle_) {
    result_ = renderJob(options_);
    return;
  }
  // The run reports every 65536 lines; pass on at most one report per
  // interval. The end (fraction 1) is reported by the main thread once the
  // run is over, so a report that has reached the end is dropped here.
  auto last = std::chrono::steady_clock::now();
  result_ = renderJob(options_, [&](uint64_t bytesRead, uint64_t fileSize, int32_t lines) {
    if (fileSize == 0 || bytesRead >= fileSize) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kProgressInterval) return;
    last = now;
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      progress_.push_back(Progress{static_cast<double>(bytesRead) / static_cast<double>(fileSize),
                                   lines});
    }
    uv_async_send(&progressHandle_);
  });
}

void ToImageCall::onProgressSent(uv_async_t* handle) {
  auto* call = static_cast<ToImageCall*>(handle->data);
  if (call->registry_->ending()) return;
  Nan::HandleScope scope;
  call->deliverProgress();
}

// The reports queued so far; none once the signal has fired.
void ToImageCall::deliverProgress() {
  std::vector<Progress> reports;
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    reports.swap(progress_);
  }
  if (aborted_) return;
  for (const Progress& p : reports) report(p.fraction, p.lines);
}

void ToImageCall::afterExecute(uv_work_t* req, int status) {
  auto* call = static_cast<ToImageCall*>(req->data);
  if (!call->registry_->ending()) {
    Nan::HandleScope scope;
    call->settleOnMainThread(status == UV_ECANCELED);
  }
  call->dispose();
}

void ToImageCall::settleOnMainThread(bool cancelled) {
  Isolate* isolate = v8::Isolate::GetCurrent();
  // A callback scope, so that the promise's reactions (and process.nextTick
  // callbacks) run when this returns rather than at some later callback.
  node::CallbackScope callbackScope(isolate, resource_.Get(isolate), asyncContext_);
  Local<Context> context = isolate->GetCurrentContext();
  Local<v8::Promise::Resolver> resolver = resolver_.Get(isolate);
  forgetSignal(context);

  // An abort that came after the picture was in place changes nothing.
  if (cancelled || result_.outcome == RenderOutcome::Aborted) {
    Local<Object> signal = signal_.IsEmpty() ? Local<Object>() : signal_.Get(isolate);
    settle(resolver->Reject(context, abortError(context, reasonOf(context, signal))));
    return;
  }
  deliverProgress();
  report(1.0, result_.totalLines);
  if (!thrown_.IsEmpty()) {
    settle(resolver->Reject(context, thrown_.Get(isolate)));
    return;
  }
  Nan::TryCatch tryCatch;
  Local<Object> value;
  const Nan::MaybeLocal<Object> made = target_ == CallTarget::Memory
                                           ? makeMemoryResult(options_, result_, std::move(png_))
                                           : makeResult(options_, result_);
  if (made.ToLocal(&value)) {
    settle(resolver->Resolve(context, value));
  } else if (tryCatch.HasCaught() && tryCatch.CanContinue()) {
    settle(resolver->Reject(context, tryCatch.Exception()));
  }
}

void ToImageCall::report(double fraction, int32_t lines) {
  if (onProgress_.IsEmpty() || !thrown_.IsEmpty()) return;
  Isolate* isolate = v8::Isolate::GetCurrent();
  Nan::TryCatch tryCatch;
  Local<Value> argv[] = {Nan::New(fraction), Nan::New(lines)};
  // Outside a callback scope node's MakeCallback may hand back a value even
  // when the function threw, so the catch alone decides.
  (void)node::MakeCallback(isolate, resource_.Get(isolate), onProgress_.Get(isolate), 2, argv,
                           asyncContext_)
      .IsEmpty();
  if (tryCatch.HasCaught() && tryCatch.CanContinue()) thrown_.Reset(isolate, tryCatch.Exception());
}

// Takes the abort listener off the signal, so that a long-lived signal does
// not keep the call's listener. An error of a signal's own is ignored.
void ToImageCall::forgetSignal(Local<Context> context) {
  if (listener_.IsEmpty()) return;
  Isolate* isolate = Isolate::GetCurrent();
  Nan::TryCatch tryCatch;
  Local<Object> signal = signal_.Get(isolate);
  Local<Value> remove;
  if (signal->Get(context, Nan::New("removeEventListener").ToLocalChecked()).ToLocal(&remove) &&
      remove->IsFunction()) {
    Local<Value> argv[] = {Nan::New("abort").ToLocalChecked(), listener_.Get(isolate)};
    (void)remove.As<Function>()->Call(context, signal, 2, argv).IsEmpty();
  }
  listener_.Reset();
}

void ToImageCall::dispose() {
  if (!haveProgressHandle_) {
    delete this;
    return;
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&progressHandle_),
           [](uv_handle_t* handle) { delete static_cast<ToImageCall*>(handle->data); });
}

// The second argument: undefined or null, an onProgress function, or an
// object { signal, onProgress }. False with an exception pending when it is
// none of these or a getter of the caller's threw.
bool readSecond(Local<Context> context, Local<Value> arg, Local<Value>* onProgress,
                Local<Object>* signal) {
  *onProgress = Nan::Undefined();
  if (arg->IsNullOrUndefined()) return true;
  if (arg->IsFunction()) {
    *onProgress = arg;
    return true;
  }
  if (!arg->IsObject()) {
    Nan::ThrowTypeError(
        "laser-preview: the second argument must be onProgress or { signal, onProgress }");
    return false;
  }
  Local<Object> second = arg.As<Object>();
  Local<Value> value;
  if (!second->Get(context, Nan::New("signal").ToLocalChecked()).ToLocal(&value)) return false;
  if (!value->IsNullOrUndefined()) {
    // An AbortSignal, or an object that acts as one: an `aborted` property
    // and an addEventListener function (removeEventListener is used when
    // there is one). Checked before any option is read.
    bool isSignal = false;
    if (value->IsObject() &&
        !value.As<Object>()->Has(context, Nan::New("aborted").ToLocalChecked()).To(&isSignal)) {
      return false;
    }
    if (isSignal) {
      Local<Value> add;
      if (!value.As<Object>()
               ->Get(context, Nan::New("addEventListener").ToLocalChecked())
               .ToLocal(&add)) {
        return false;
      }
      isSignal = add->IsFunction();
    }
    if (!isSignal) {
      Nan::ThrowTypeError(kNotASignal);
      return false;
    }
    *signal = value.As<Object>();
  }
  if (!second->Get(context, Nan::New("onProgress").ToLocalChecked()).ToLocal(onProgress)) {
    return false;
  }
  if (!(*onProgress)->IsNullOrUndefined() && !(*onProgress)->IsFunction()) {
    Nan::ThrowTypeError("laser-preview: onProgress must be a function");
    return false;
  }
  return true;
}

// Rejects with the pending exception of a TryCatch; one that cannot be
// caught (the isolate is being terminated) goes on.
void rejectWithCaught(Local<Context> context, Local<v8::Promise::Resolver> resolver,
                      Nan::TryCatch& tryCatch) {
  if (tryCatch.HasCaught() && tryCatch.CanContinue()) {
    settle(resolver->Reject(context, tryCatch.Exception()));
  } else {
    tryCatch.ReThrow();
  }
}

// toImage(options[, onProgress | { signal, onProgress }]) -> Promise, and
// toBuffer of the same arguments. The options are read here, on the calling
// thread, exactly as toImageSync (toBufferSync) reads them; an exception of a getter of the
// caller's, a header that is neither object nor text, a second argument of the wrong kind rejects
// the promise instead of being thrown. A signal that has fired rejects it with an AbortError before
// anything is read. A render failure resolves to the failure object.
void startCall(const v8::FunctionCallbackInfo<Value>& info, CallTarget target) {
  Local<Context> context = Nan::GetCurrentContext();
  auto* registry = static_cast<CallRegistry*>(pointerIn(info.Data()));
  Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  info.GetReturnValue().Set(resolver->GetPromise());

  Nan::TryCatch tryCatch;
  Local<Value> onProgress;
  Local<Object> signal;
  if (!readSecond(context, info[1], &onProgress, &signal)) {
    rejectWithCaught(context, resolver, tryCatch);
    return;
  }
  if (!signal.IsEmpty()) {
    Local<Value> aborted;
    if (!signal->Get(context, Nan::New("aborted").ToLocalChecked()).ToLocal(&aborted)) {
      rejectWithCaught(context, resolver, tryCatch);
      return;
    }
    if (aborted->BooleanValue(Isolate::GetCurrent())) {
      settle(resolver->Reject(context, abortError(context, reasonOf(context, signal))));
      return;
    }
  }

  setRenderLocale();
  RenderOptions options;
  const char* missing = nullptr;
  if (!readCall(info[0], &options, &missing, target)) {
    rejectWithCaught(context, resolver, tryCatch);
    return;
  }
  if (missing) {
    settle(resolver->Resolve(context, Nan::New(missing).ToLocalChecked()));
    return;
  }

  auto* call = new ToImageCall(registry, target, std::move(options), resolver, onProgress, signal);
  if (!call->listen(context)) {
    delete call;
    rejectWithCaught(context, resolver, tryCatch);
    return;
  }
  if (!call->queue()) {
    settle(resolver->Reject(context, Nan::Error("laser-preview: the thread pool took no work")));
  }
}

void ToImage(const v8::FunctionCallbackInfo<Value>& info) { startCall(info, CallTarget::File); }

void ToBuffer(const v8::FunctionCallbackInfo<Value>& info) { startCall(info, CallTarget::Memory); }

}  // namespace

bool makeAsyncCalls(Local<Context> context, Local<Function>* toImage, Local<Function>* toBuffer) {
  Isolate* isolate = Isolate::GetCurrent();
  // Freed by its own hooks once the environment has ended; both calls share it.
  auto* registry = new CallRegistry(context);
  Local<Value> data = wrapPointer(isolate, registry);
  return Function::New(context, ToImage, data).ToLocal(toImage) &&
         Function::New(context, ToBuffer, data).ToLocal(toBuffer);
}
