// A test's changes to an environment: each name set to a value or unset.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velm::test {

using Env = std::map<std::string, std::optional<std::string>>;

// Applies `env` to this process for the object's lifetime, then puts the old
// values back.
class ScopedEnv {
public:
    explicit ScopedEnv(const Env& env);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    Env saved_;
};

}  // namespace velm::test
