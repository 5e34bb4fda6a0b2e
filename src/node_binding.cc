// What both calls share: the options of a call read by the option table, and
// an outcome turned into its result object.
#include "node_binding.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render_run.h"

using v8::Local;
using v8::Object;
using v8::Value;

namespace {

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

// The `header` option (and `machine`, of the same kind): an object is turned
// into its JSON text here, on the calling thread; a string is taken as it is.
// Undefined and null mean none. Anything else (a number, a boolean, a
// function, an object whose toJSON gives no JSON) is refused with a
// TypeError, since it could only be a mistake of the caller's.
bool toHeader(const OptionEntry& entry, Local<Value> value, std::string* out) {
  if (value->IsNullOrUndefined()) return true;
  if (value->IsString()) {
    *out = utf8Of(value.As<v8::String>());
    return true;
  }
  const std::string message = std::string("laser-preview: the ") + entry.name +
                              " option must be an object or a JSON text";
  const char* refused = message.c_str();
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
bool toChoice(const OptionEntry& entry, Local<Value> value, std::string* out, bool* given) {
  if (value->IsNullOrUndefined()) {
    *given = false;
    return true;
  }
  if (value->IsString()) *out = utf8Of(value.As<v8::String>());
  if (!value->IsString() || !isChoice(entry, *out)) {
    const std::string refused = "laser-preview: the " + std::string(entry.name) +
                                " option must be " + choicesText(entry, "'");
    Nan::ThrowTypeError(refused.c_str());
    return false;
  }
  return true;
}

// The `job` option: the bytes of a Buffer, typed array, DataView or
// ArrayBuffer, read in place and kept alive through the array's memory, or
// the UTF-8 bytes of a string. Memory that JavaScript can shrink (a resizable
// ArrayBuffer) is copied once, since a run on a pool thread could otherwise
// read past its end. Anything else is refused with a TypeError.
bool toBytes(const OptionEntry& entry, Local<Value> value, OptionValue* out) {
  if (value->IsString()) {
    out->text = utf8Of(value.As<v8::String>());
    return true;
  }
  std::shared_ptr<v8::BackingStore> store;
  size_t offset = 0, length = 0;
  if (value->IsArrayBufferView()) {
    Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    store = view->Buffer()->GetBackingStore();
    offset = view->ByteOffset();
    length = view->ByteLength();
  } else if (value->IsArrayBuffer()) {
    store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    length = value.As<v8::ArrayBuffer>()->ByteLength();
  } else {
    const std::string refused = std::string("laser-preview: the ") + entry.name +
                                " option must be a Buffer, a typed array, an ArrayBuffer or a "
                                "string";
    Nan::ThrowTypeError(refused.c_str());
    return false;
  }
  const char* data = length > 0 ? static_cast<const char*>(store->Data()) + offset : "";
  if (store->IsResizableByUserJavaScript()) {
    out->text.assign(data, length);
    return true;
  }
  out->bytes = std::string_view(data, length);
  out->owner = std::move(store);
  return true;
}

// The value of one option converted by its kind. *given is cleared when the
// value leaves the option as it is (a header of null, a dialect of
// undefined, ...).
bool convert(const OptionEntry& entry, Local<Value> value, OptionValue* out, bool* given) {
  *given = true;
  switch (entry.kind) {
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
      return toChoice(entry, value, &out->text, given);
    case OptionKind::Header:
      *given = !value->IsNullOrUndefined();
      return toHeader(entry, value, &out->text);
    case OptionKind::Bytes:
      *given = !value->IsNullOrUndefined();
      return !*given || toBytes(entry, value, out);
  }
  return false;
}

// Reads the options by the option table, each once and in its order: first
// an option that stands in for a required one (the job's bytes for its
// path), then the presence of the required ones, then every value. Leaves
// *missing set to the bare error text when a required option is absent.
// Giving both a required option and the one that stands in for it, or
// giving `output` to a call that writes no file, is refused with a TypeError.
// The option's value in opts, converted by its kind; *given false when the
// kind reads it as absent (undefined, or null for a choice).
bool readValue(Local<Object> opts, const OptionEntry& entry, OptionValue* out, bool* given) {
  Local<Value> value;
  return get(opts, entry.name, &value) && convert(entry, value, out, given);
}

bool readOptions(Local<Object> opts, RenderOptions* o, const char** missing, CallTarget target) {
  const std::vector<OptionEntry>& table = optionTable();
  bool present = false;
  std::vector<const char*> standIns;  // required options whose stand-in is given
  std::vector<std::pair<const OptionEntry*, OptionValue>> early;
  for (const OptionEntry& entry : table) {
    if (!entry.insteadOf) continue;
    if (!has(opts, entry.name, &present)) return false;
    if (!present) continue;
    OptionValue converted;
    bool given = true;
    if (!readValue(opts, entry, &converted, &given)) return false;
    if (!given) continue;
    standIns.push_back(entry.insteadOf);
    early.emplace_back(&entry, std::move(converted));
  }
  const auto standsIn = [&](const OptionEntry& entry) {
    for (const char* name : standIns) {
      if (std::string_view(name) == entry.name) return true;
    }
    return false;
  };
  const auto isOutput = [](const OptionEntry& entry) {
    return std::string_view(entry.name) == "output";
  };
  for (const OptionEntry& entry : table) {
    if (entry.presence != OptionPresence::Required) continue;
    if (!has(opts, entry.name, &present)) return false;
    if (present && standsIn(entry)) {
      Nan::ThrowTypeError(
          "laser-preview: give the job either as input (a path) or as job (its bytes), not both");
      return false;
    }
    if (present && target == CallTarget::Memory && isOutput(entry)) {
      Nan::ThrowTypeError("laser-preview: this call writes no file, so it takes no output option");
      return false;
    }
    if (!present && !standsIn(entry) && !(target == CallTarget::Memory && isOutput(entry))) {
      *missing = entry.missing;
      return true;
    }
  }
  for (auto& [entry, value] : early) entry->store(*o, std::move(value));
  for (const OptionEntry& entry : table) {
    if (entry.insteadOf) continue;
    if (standsIn(entry) || (target == CallTarget::Memory && isOutput(entry))) continue;
    if (entry.presence == OptionPresence::IfPresent) {
      if (!has(opts, entry.name, &present)) return false;
      if (!present) continue;
    }
    OptionValue converted;
    bool given = true;
    if (!readValue(opts, entry, &converted, &given)) return false;
    if (given) entry.store(*o, std::move(converted));
  }
  return true;
}

// Defines one own data property, as an object literal would: a setter or a
// read-only property of that name on Object.prototype is neither called nor
// in the way. False (exception pending) only when V8 itself failed.
bool put(Local<Object> obj, const char* key, Local<Value> value) {
  bool done = false;
  return obj->CreateDataProperty(Nan::GetCurrentContext(), Nan::New(key).ToLocalChecked(), value)
             .To(&done) &&
         done;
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

}  // namespace

// The options argument of either call. No argument, undefined or null: an
// empty options object. False with an exception pending when a getter or
// conversion of the caller's threw.
bool readCall(Local<Value> arg, RenderOptions* o, const char** missing, CallTarget target) {
  Local<Object> opts;
  if (arg->IsNullOrUndefined()) {
    opts = Nan::New<Object>();
  } else if (!Nan::To<Object>(arg).ToLocal(&opts)) {
    return false;
  }
  return readOptions(opts, o, missing, target);
}

bool readReturningCall(const Nan::FunctionCallbackInfo<Value>& info, RenderOptions* o,
                       CallTarget target) {
  const char* missing = nullptr;
  if (!readCall(info[0], o, &missing, target)) return false;
  if (missing) {
    info.GetReturnValue().Set(Nan::New(missing).ToLocalChecked());
    return false;
  }
  return true;
}

Nan::MaybeLocal<Object> makeResult(const RenderOptions& o, const RenderResult& r) {
  const std::vector<ResultField> fields = resultFields(o, r);
  return makeObject(fields.data(), fields.data() + fields.size());
}

Nan::MaybeLocal<Object> makeMemoryResult(const RenderOptions& o, const RenderResult& r,
                                         std::vector<uint8_t>&& png) {
  Local<Object> result;
  if (!makeResult(o, r).ToLocal(&result)) return Nan::MaybeLocal<Object>();
  Local<Value> bytes = Nan::Null();
  if (r.outcome == RenderOutcome::Success && !o.fastDetectBounds) {
    // The Buffer takes over the encoder's bytes: no copy is made.
    auto* owned = new std::vector<uint8_t>(std::move(png));
    Local<Object> buffer;
    if (!Nan::NewBuffer(
             reinterpret_cast<char*>(owned->data()), owned->size(),
             [](char*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }, owned)
             .ToLocal(&buffer)) {
      delete owned;
      return Nan::MaybeLocal<Object>();
    }
    bytes = buffer;
  }
  Local<Object> obj = Nan::New<Object>();
  if (!put(obj, "png", bytes) || !put(obj, "result", result)) return Nan::MaybeLocal<Object>();
  return obj;
}
