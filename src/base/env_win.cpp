// The environment through its UTF-16 form: the narrow CRT view is in the ANSI code page, which
// would mangle a non-ASCII value on its way in or out. `_wputenv_s` updates the CRT's copy and the
// process environment that CreateProcess hands to children.
#include "base/env.hpp"

#include <windows.h>

#include <cstdlib>

namespace orvalin::env {
namespace {
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

std::optional<std::string> get(const char* name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
}

// An empty value removes the variable: that is the C runtime's rule on Windows.
void set(const char* name, const std::string& value) {
  const std::wstring wname = widen(name);
  const std::wstring wvalue = widen(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
}

void set_if_unset(const char* name, const std::string& value) {
  if (!get(name)) set(name, value);
}

}  // namespace orvalin::env
