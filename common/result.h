// One convention for operations that can fail: a value, or a message that says
// why not. Exit statuses the programs share by name.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velm {

// Why an operation failed, in words fit for a failure line.
struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(state_).message;
    }

private:
    std::variant<T, Error> state_;
};

// Success without a value.
struct Done {};
using Status = Result<Done>;

namespace exit_code {
inline constexpr int ok = 0;
// The helper's every failure; the check's "unreachable" verdict.
inline constexpr int failure = 1;
// The check's report could not be written.
inline constexpr int outputFailed = 2;
// The status window could not be shown (no display, no window module).
inline constexpr int noWindow = 2;
}  // namespace exit_code

}  // namespace velm
