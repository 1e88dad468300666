/*
 * Passes reads and writes to the C library's environment; setenv's last argument decides whether
 * an existing value is overwritten.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace orvalin::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void set_if_unset(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

}  // namespace orvalin::env
