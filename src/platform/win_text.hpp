// UTF-8 <-> UTF-16 and error text for the Windows platform files (the program keeps UTF-8
// everywhere else).
#pragma once
#include <string>
#include <string_view>

namespace orvalin::platform {
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// One command-line argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quote_argument(std::wstring_view arg);
// "<what> failed (<code>: <system text>)", the system's text in UTF-8 without its line end.
std::string error_text(std::string_view what, unsigned long code);
}  // namespace orvalin::platform
