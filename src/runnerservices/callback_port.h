// The one way code below the runner calls the engine: a callback, one
// JSON-RPC request from the runner whose answer it waits for.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvara::runnerservices {

// The params of a callback: any value the JSON codec encodes, kept with its
// type so that ports can look into the records they know (the Client finds
// a turn's scope in a "permission/request"). Cheap to copy; immutable.
class CallbackParams {
 public:
  // No params (encoded as null).
  CallbackParams() = default;
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, CallbackParams>)
  CallbackParams(T value)  // NOLINT: implicit, so a record is passed as it is
      : held_(std::make_shared<Held<std::decay_t<T>>>(std::move(value))) {}

  bool empty() const { return held_ == nullptr; }

  // The held value when it is a T, else nullptr.
  template <typename T>
  const T* Get() const {
    if (held_ == nullptr || held_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Held<T>*>(held_.get())->value;
  }

  // The value's JSON ("null" for none), or the codec's error.
  base::Result<std::string> Encode() const {
    if (held_ == nullptr) return std::string("null");
    return held_->Encode();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& Type() const = 0;
    virtual base::Result<std::string> Encode() const = 0;
  };
  template <typename T>
  struct Held final : Base {
    explicit Held(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    base::Result<std::string> Encode() const override { return base::Encode(value); }
    T value;
  };
  std::shared_ptr<const Base> held_;
};

// Where the engine's result goes: a value to decode into (leniently, as
// json.Unmarshal does; a null result leaves it alone), or nowhere. The
// target must outlive the call.
class CallbackResult {
 public:
  // The result is discarded.
  CallbackResult() = default;
  CallbackResult(std::nullptr_t) {}  // NOLINT: implicit: no target
  template <typename T>
  CallbackResult(T* out)  // NOLINT: implicit, so a target is passed as it is
      : decode_([out](std::string_view json) { return base::DecodeInto(json, *out); }) {}

  bool empty() const { return !decode_; }

  // Decodes `json` into the target; does nothing without one.
  base::Status Decode(std::string_view json) const {
    if (!decode_) return base::Ok();
    return decode_(json);
  }

 private:
  std::function<base::Status(std::string_view)> decode_;
};

// Calls the engine. Implemented by the Client (the link itself) and by the
// turn-scoped port that stamps a turn's scope into the params; abstract so
// that the code below the runner can be tested without a link. Safe to
// call from any number of tasks at once.
class CallbackPort {
 public:
  virtual ~CallbackPort() = default;

  // Sends `method` with `params` and waits for the answer, decoding its
  // result into `result`. Returns the JSON-RPC error of an error answer
  // unchanged, or the error of the step that failed.
  virtual base::Status Call(const base::Context& ctx, std::string_view method,
                            const CallbackParams& params, const CallbackResult& result) = 0;
};

}  // namespace kelvara::runnerservices
