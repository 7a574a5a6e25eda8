/*
 * ScopedEnv records each named variable's prior value, nullopt when unset, then applies the
 * changes; its destructor applies the saved map, unsetting names that had been absent.
 */
#include "env.h"

#include <cstdlib>

namespace velm::test {

namespace {

void apply(const Env& env) {
    for (const auto& [name, value] : env) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(const Env& env) {
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(env);
}

ScopedEnv::~ScopedEnv() { apply(saved_); }

}  // namespace velm::test
