// What the add-on's own sources share: the reading of a call's options and
// the making of its result (node_binding.cc), the toImage call
// (node_async.cc) and the command-line tool's private seam (node_tool.cc),
// which the module's registration (node_module.cc) puts together.
// Only these files touch NAN or V8; the rendering run never does.
#pragma once

#include <nan.h>

#include <cstdint>
#include <vector>

#include "render_options.h"
#include "render_result.h"

// Where a call puts its PNG: the file `output` names (a required option), or
// memory (the call takes no `output`).
enum class CallTarget { File, Memory };

// The options argument of either call, read by the option table. No
// argument, undefined or null: an empty options object. Leaves *missing set
// to the bare error text when a required option is absent. False with an
// exception pending when a getter or conversion of the caller's threw.
bool readCall(v8::Local<v8::Value> arg, RenderOptions* options, const char** missing,
              CallTarget target = CallTarget::File);

// The same for a call that answers through its return value (toImageSync and
// the tool's survey). False when the call is answered already: with an
// exception pending, or with the bare error text of an absent required option
// set as its return value.
bool readReturningCall(const Nan::FunctionCallbackInfo<v8::Value>& info, RenderOptions* options,
                       CallTarget target = CallTarget::File);

// The failure object or the success object, keys in the documented order.
// Empty (exception pending) when a property could not be set.
Nan::MaybeLocal<v8::Object> makeResult(const RenderOptions& options, const RenderResult& result);

// What a call that writes no file gives back: { png, result }, png the bytes
// made (taken over without a copy), or null when the run made no picture.
Nan::MaybeLocal<v8::Object> makeMemoryResult(const RenderOptions& options,
                                             const RenderResult& result,
                                             std::vector<uint8_t>&& png);

// The promise calls of the environment (the main thread's or a Worker's)
// that the context belongs to, (options[, onProgress | { signal, onProgress }])
// -> Promise: toImage, which writes the file `output` names, and toBuffer,
// which gives back { png, result }. Their calls are stopped when that
// environment ends. False with an exception pending when V8 failed.
bool makeAsyncCalls(v8::Local<v8::Context> context, v8::Local<v8::Function>* toImage,
                    v8::Local<v8::Function>* toBuffer);

// The object through which the command-line tool reaches what only it needs:
// the stdout redirect and the option table. Not part of the module's API.
v8::Local<v8::Object> makeToolSeam();
