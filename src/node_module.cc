// The module's face to Node.js: registers the add-on in every environment
// that loads it (the main thread and each Worker), with toImageSync and
// toBufferSync run on the calling thread, toImage and toBuffer, the tool's
// seam and the constants.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job_header.h"
#include "node_binding.h"
#include "preview_renderer.h"
#include "render_run.h"

using v8::Local;
using v8::Object;
using v8::Value;

namespace {

NAN_METHOD(ToImageSync) {
  setRenderLocale();

  RenderOptions options;
  if (!readReturningCall(info, &options)) return;

  RenderResult result = renderJob(options);

  Local<Object> value;
  if (makeResult(options, result).ToLocal(&value)) info.GetReturnValue().Set(value);
}

// toBufferSync(options) -> { png, result }: the run of toImageSync with the
// PNG kept in memory; no file is written and `output` is not taken.
NAN_METHOD(ToBufferSync) {
  setRenderLocale();

  RenderOptions options;
  if (!readReturningCall(info, &options, CallTarget::Memory)) return;
  std::vector<uint8_t> png;
  options.pngMemory = &png;

  RenderResult result = renderJob(options);

  Local<Object> value;
  if (makeMemoryResult(options, result, std::move(png)).ToLocal(&value)) {
    info.GetReturnValue().Set(value);
  }
}

void exportValue(Local<Object> target, const char* name, Local<Value> value,
                 v8::PropertyAttribute attributes = v8::None) {
  (void)Nan::DefineOwnProperty(target, Nan::New(name).ToLocalChecked(), value, attributes);
}

// The module's `constants`: values the core decides that a caller may need
// to know, such as the command-line tool explaining a failure. Frozen, the
// array of markers too, so that no caller can change what another reads.
Local<Object> makeConstants(Local<v8::Context> context) {
  Local<v8::Array> markers = Nan::New<v8::Array>(static_cast<int>(kHeaderMarkers.size()));
  for (uint32_t i = 0; i < kHeaderMarkers.size(); ++i) {
    const std::string_view m = kHeaderMarkers[i];
    Nan::Set(markers, i, Nan::New(m.data(), static_cast<int>(m.size())).ToLocalChecked()).Check();
  }
  (void)markers->SetIntegrityLevel(context, v8::IntegrityLevel::kFrozen);
  Local<Object> constants = Nan::New<Object>();
  Nan::Set(constants, Nan::New("defaultMaxPixels").ToLocalChecked(),
           Nan::New(static_cast<double>(kDefaultMaxPixels)))
      .Check();
  Nan::Set(constants, Nan::New("headerMarkers").ToLocalChecked(), markers).Check();
  (void)constants->SetIntegrityLevel(context, v8::IntegrityLevel::kFrozen);
  return constants;
}

}  // namespace

// Context-aware registration: Node calls this for every environment that
// loads the module, the first through the module record that the loading
// registers, every later one (a Worker, or the main thread after a Worker)
// through this well-known symbol. The module keeps no state across
// environments: each gets its own functions and its own registry of
// running toImage calls.
NODE_MODULE_INIT() {
  (void)module;
  exportValue(exports, "toImageSync",
              Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ToImageSync)).ToLocalChecked());
  Local<v8::Function> toImage, toBuffer;
  if (makeAsyncCalls(context, &toImage, &toBuffer)) exportValue(exports, "toImage", toImage);
  exportValue(exports, "toBufferSync",
              Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ToBufferSync)).ToLocalChecked());
  if (!toBuffer.IsEmpty()) exportValue(exports, "toBuffer", toBuffer);
  // Neither is enumerable, so that the module's own keys are its calls.
  exportValue(exports, "_tool", makeToolSeam(), v8::DontEnum);
  exportValue(exports, "constants", makeConstants(context),
              static_cast<v8::PropertyAttribute>(v8::DontEnum | v8::ReadOnly));
}
