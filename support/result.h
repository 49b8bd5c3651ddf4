// Result<T>: a value or an error, for failures that travel up as values instead of exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tallyloom {

// What went wrong, as text for the console. Carries no error code: callers that need to
// tell failures apart decide from the call they made, not from the message.
struct Error {
  std::string message;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition for the accessors: ok() for the value, !ok() for the error.
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// For operations that yield nothing but may fail.
struct Done {};
template <class E = Error>
using Status = Result<Done, E>;

}  // namespace tallyloom
