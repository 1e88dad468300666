/*
 * Carries out the launcher's browser and message-box requests through wide-character Win32 calls,
 * so each string passes through platform::widen first.
 */
#include "launcher/desktop.hpp"
#include "platform/win_text.hpp"

#include <windows.h>
#include <shellapi.h>

namespace orvalin::launcher {

void open_in_browser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", platform::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void show_message_box(const std::string& title, const std::string& text) {
  // With no owner window, MB_SETFOREGROUND is what asks Windows to bring the box to the front.
  MessageBoxW(nullptr, platform::widen(text).c_str(), platform::widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace orvalin::launcher
