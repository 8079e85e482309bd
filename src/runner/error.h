// Error values carried from the runner core up to the front end.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vellorand {

// A message, an optional chain of causes and, where known, where the error
// came from; the front end prints the chain under "Caused by:" and the
// backtrace under "Stack backtrace:".
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // For an interpreter exception, its traceback as the interpreter prints
  // it, without a final line end; empty when unknown.
  std::string backtrace;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error why)
      : message(std::move(msg)),
        cause(std::make_shared<const Error>(std::move(why))) {}

  // The same error with `prefix` put before its message, as a step that
  // adds context writes it; its causes and backtrace stay.
  Error prefixed(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
  }
};

// Either a value or an Error. Small stand-in for std::expected (C++23).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result for operations that produce no value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace vellorand
