// What the add-on's own sources share: the reading of a call's options and
// the making of its result (node_binding.cc), the toImage call
// (node_async.cc) and the command-line tool's private seam (node_tool.cc),
// which the module's registration (node_module.cc) puts together.
// Only these files touch NAN or V8; the rendering run never does.
#pragma once

#include <nan.h>

#include "render_options.h"
#include "render_result.h"

// The options argument of either call, read by the option table. No
// argument, undefined or null: an empty options object. Leaves *missing set
// to the bare error text when a required option is absent. False with an
// exception pending when a getter or conversion of the caller's threw.
bool readCall(v8::Local<v8::Value> arg, RenderOptions* options, const char** missing);

// The same for a call that answers through its return value (toImageSync and
// the tool's survey). False when the call is answered already: with an
// exception pending, or with the bare error text of an absent required option
// set as its return value.
bool readReturningCall(const Nan::FunctionCallbackInfo<v8::Value>& info, RenderOptions* options);

// The failure object or the success object, keys in the documented order.
// Empty (exception pending) when a property could not be set.
Nan::MaybeLocal<v8::Object> makeResult(const RenderOptions& options, const RenderResult& result);

// The toImage function of the environment (the main thread's or a
// Worker's) that the context belongs to:
// toImage(options[, onProgress | { signal, onProgress }]) -> Promise.
// Its calls are stopped when that environment ends.
Nan::MaybeLocal<v8::Function> makeToImage(v8::Local<v8::Context> context);

// The object through which the command-line tool reaches what only it needs:
// the stdout redirect and the option table. Not part of the module's API.
v8::Local<v8::Object> makeToolSeam();
