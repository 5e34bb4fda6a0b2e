// The module's face to Node.js: registers the add-on, reads the options of
// toImageSync, runs the rendering and turns its outcome into a JS value.
// Everything that touches NAN or V8 lives in this file.
#include <nan.h>

#include <string>

#include "preview_renderer.h"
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

// UTF-8 bytes of the value's string form, lone surrogates replaced. The whole
// text is kept, NUL characters included, so that the run can refuse a path
// with a NUL instead of opening a shorter one.
bool readString(Local<Object> opts, const char* key, std::string* out) {
  Local<Value> value;
  Local<v8::String> text;
  if (!get(opts, key, &value) || !Nan::To<v8::String>(value).ToLocal(&text)) return false;
  Nan::Utf8String utf8(text);
  *out = utf8.length() > 0 ? std::string(*utf8, static_cast<size_t>(utf8.length())) : std::string();
  return true;
}

bool readNumber(Local<Object> opts, const char* key, double* out) {
  bool present = false;
  if (!has(opts, key, &present)) return false;
  if (!present) return true;
  Local<Value> value;
  return get(opts, key, &value) && Nan::To<double>(value).To(out);
}

bool readBool(Local<Object> opts, const char* key, bool* out) {
  bool present = false;
  if (!has(opts, key, &present)) return false;
  if (!present) return true;
  Local<Value> value;
  return get(opts, key, &value) && Nan::To<bool>(value).To(out);
}

// Reads the options once, in the order of the options table. Leaves
// *missing set to the bare error text when input or output is absent.
bool readOptions(Local<Object> opts, RenderOptions* o, const char** missing) {
  bool present = false;
  if (!has(opts, "input", &present)) return false;
  if (!present) {
    *missing = "Error: requires an input filename";
    return true;
  }
  if (!has(opts, "output", &present)) return false;
  if (!present) {
    *missing = "Error: requires an out filename";
    return true;
  }
  double drawPointMode = o->drawPointMode;
  bool ok = readString(opts, "input", &o->input) && readString(opts, "output", &o->output) &&
            readString(opts, "material", &o->material) &&
            readNumber(opts, "density", &o->density) &&
            readNumber(opts, "strokeWidth", &o->strokeWidth) &&
            readBool(opts, "verbose", &o->verbose) &&
            readBool(opts, "fastDetectBounds", &o->fastDetectBounds) &&
            readNumber(opts, "clipMargin", &o->clipMargin) &&
            readNumber(opts, "drawPointMode", &drawPointMode) &&
            readBool(opts, "isMaterialMode", &o->isMaterialMode) &&
            readNumber(opts, "sharpThreshold", &o->sharpThreshold) &&
            readBool(opts, "clipImage", &o->clipImage) && readBool(opts, "autoAbs", &o->autoAbs);
  o->drawPointMode = truncToInt32(drawPointMode);
  return ok;
}

// Sets one property; false (exception pending) if a setter of the caller's
// on Object.prototype threw.
bool put(Local<Object> obj, const char* key, Local<Value> value) {
  return Nan::Set(obj, Nan::New(key).ToLocalChecked(), value).IsJust();
}

Local<Value> str(const std::string& s) {
  return Nan::New(s.data(), static_cast<int>(s.size())).ToLocalChecked();
}

Local<Value> num(double v) { return Nan::New(v); }

// {width, height}; empty when a property could not be set.
Nan::MaybeLocal<Object> size(int32_t width, int32_t height) {
  Local<Object> obj = Nan::New<Object>();
  if (put(obj, "width", num(width)) && put(obj, "height", num(height))) return obj;
  return Nan::MaybeLocal<Object>();
}

// The failure object or the success object, keys in the documented order.
// Empty when a property could not be set.
Nan::MaybeLocal<Object> makeResult(const RenderOptions& o, const RenderResult& r) {
  Local<Object> result = Nan::New<Object>();
  if (r.outcome != RenderOutcome::Success) {
    const char* message = r.outcome == RenderOutcome::InputNotFound
                              ? "Error: input file not found"
                              : "Failed to save image";
    if (put(result, "success", Nan::False()) && put(result, "message", str(message)))
      return result;
    return Nan::MaybeLocal<Object>();
  }
  Local<Object> bounds = Nan::New<Object>();
  Local<Object> imageSize, canvasSize;
  bool ok = put(bounds, "left", num(r.bounds.left)) && put(bounds, "top", num(r.bounds.top)) &&
            put(bounds, "right", num(r.bounds.right)) &&
            put(bounds, "bottom", num(r.bounds.bottom)) &&
            size(r.imageWidth, r.imageHeight).ToLocal(&imageSize) &&
            size(r.canvasWidth, r.canvasHeight).ToLocal(&canvasSize) &&
            put(result, "success", Nan::True()) && put(result, "message", str("success")) &&
            put(result, "savePath", str(o.output)) && put(result, "totalTime", num(r.totalTime)) &&
            put(result, "totalLines", num(r.totalLines)) &&
            put(result, "density", num(r.density)) &&
            put(result, "strokeWidth", num(r.strokeWidth)) && put(result, "bounds", bounds) &&
            put(result, "imageSize", imageSize) && put(result, "canvasSize", canvasSize) &&
            put(result, "antialiasing", Nan::New(r.antialiasing)) &&
            put(result, "fastDetectBounds", Nan::New(r.fastDetectBounds));
  if (!ok) return Nan::MaybeLocal<Object>();
  return result;
}

NAN_METHOD(ToImageSync) {
  setRenderLocale();

  // No argument, undefined or null: an empty options object.
  Local<Object> opts;
  if (info[0]->IsNullOrUndefined()) {
    opts = Nan::New<Object>();
  } else if (!Nan::To<Object>(info[0]).ToLocal(&opts)) {
    return;
  }

  RenderOptions options;
  const char* missing = nullptr;
  if (!readOptions(opts, &options, &missing)) return;
  if (missing) {
    info.GetReturnValue().Set(Nan::New(missing).ToLocalChecked());
    return;
  }

  RenderResult result = renderJob(options);

  Local<Object> value;
  if (makeResult(options, result).ToLocal(&value)) info.GetReturnValue().Set(value);
}

NAN_MODULE_INIT(Init) {
  Nan::Set(target, Nan::New("toImageSync").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ToImageSync)).ToLocalChecked());
}

}  // namespace

NODE_MODULE(addon, Init)
