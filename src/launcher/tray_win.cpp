// Tray mode (Windows): a notification-area icon with the launcher's menu while the local service
// runs on a background thread. The tray loop is the main thread's message loop.
//
// Every way out ends the same way as console mode: the quit item, Ctrl+C or Ctrl+Break, the console
// window closed, and log-off or shut-down each stop the service (up to 10 s for its shut-down), end
// the tray loop, and leave the launcher to run the one clean-up, print "Stopped" and exit with 0.
// Windows ends a process once its console handler returns from a close, log-off or shut-down
// event, and once its window has answered WM_ENDSESSION; those two wait, or finish the work
// themselves, so that the clean-up is not cut short.
#include "base/env.hpp"
#include "launcher/cleanup.hpp"
#include "launcher/console.hpp"
#include "launcher/desktop.hpp"
#include "platform/win_text.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace orvalin::launcher {
namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;
constexpr UINT QUIT_MESSAGE = WM_APP + 2;
constexpr UINT ITEM_OPEN_LOGIN = 1001;
constexpr UINT ITEM_QUIT = 1002;
constexpr int FALLBACK_ICON_SIZE = 64;

struct TrayState {
  const RunContext* context = nullptr;
  BackgroundServer* server = nullptr;
  NOTIFYICONDATAW icon{};
};
TrayState* g_tray = nullptr;
std::atomic<HWND> g_window{nullptr};
std::atomic<bool> g_quit_requested{false};

// From any thread: the tray loop ends on its own thread. A request that comes before the tray's
// window exists (the tray can take a moment to appear) is seen when the loop begins.
void request_quit() {
  g_quit_requested = true;
  if (HWND window = g_window.load()) PostMessageW(window, QUIT_MESSAGE, 0, 0);
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request_quit();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_quit();
      // Returning would let Windows end the process now; the main thread's exit ends it instead,
      // after the clean-up (Windows allows some seconds for that).
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string login_url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port) + "/login"; }

// `_tray_icon_image` fallback: a plain 64 x 64 square, red 91, green 80, blue 240, opaque.
HICON fallback_icon() {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = FALLBACK_ICON_SIZE;
  header.bV5Height = -FALLBACK_ICON_SIZE;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return LoadIconW(nullptr, MAKEINTRESOURCEW(32516) /* IDI_INFORMATION */);
  auto* pixels = static_cast<std::uint32_t*>(bits);
  for (int i = 0; i < FALLBACK_ICON_SIZE * FALLBACK_ICON_SIZE; ++i) pixels[i] = 0xFF5B50F0u;  // A R G B
  std::vector<BYTE> mask_bits(FALLBACK_ICON_SIZE * FALLBACK_ICON_SIZE / 8, 0);
  HBITMAP mask = CreateBitmap(FALLBACK_ICON_SIZE, FALLBACK_ICON_SIZE, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return icon;
}

HICON tray_icon(const Folders& folders) {
  const auto path = tray_icon_path(folders);
  auto* icon = static_cast<HICON>(LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
  return icon ? icon : fallback_icon();
}

void show_menu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const std::wstring port_item = platform::widen("Local port: " + std::to_string(g_tray->context->port));
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, L"Orvalin is running");
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, port_item.c_str());
  AppendMenuW(menu, MF_STRING, ITEM_OPEN_LOGIN, L"Open login page");
  AppendMenuW(menu, MF_STRING, ITEM_QUIT, L"Quit Orvalin");
  SetMenuDefaultItem(menu, ITEM_OPEN_LOGIN, FALSE);
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(window);  // so the menu closes when the user clicks elsewhere
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// The session ends: Windows ends the process as soon as WM_ENDSESSION is answered, so the whole
// shut-down runs here.
[[noreturn]] void end_with_session() {
  g_tray->server->request_stop();
  g_tray->server->wait(QUIT_SERVER_WAIT);
  Shell_NotifyIconW(NIM_DELETE, &g_tray->icon);
  _cleanup_children();
  say("Stopped");
  std::fflush(nullptr);
  ExitProcess(0);
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == TRAY_MESSAGE && g_tray) {
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
      case NIN_SELECT:
        open_in_browser(login_url(g_tray->context->port));
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu(window);
        return 0;
      default:
        return 0;
    }
  }
  if (message == WM_COMMAND && g_tray) {
    if (LOWORD(wparam) == ITEM_OPEN_LOGIN) open_in_browser(login_url(g_tray->context->port));
    if (LOWORD(wparam) == ITEM_QUIT) request_quit();
    return 0;
  }
  if (message == QUIT_MESSAGE && g_tray) {
    g_tray->server->request_stop();
    PostQuitMessage(0);
    return 0;
  }
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && wparam && g_tray) end_with_session();
  return DefWindowProcW(window, message, wparam, lparam);
}

void run_tray_loop(const RunContext& context, BackgroundServer& server) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = tray_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"OrvalinTrayWindow";
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("RegisterClassEx failed with error " + std::to_string(GetLastError()));
  }
  // A hidden top-level window, not a message-only one: only top-level windows are told that the
  // session ends.
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Orvalin", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) throw std::runtime_error("CreateWindowEx failed with error " + std::to_string(GetLastError()));

  static TrayState state;
  state.context = &context;
  state.server = &server;
  state.icon.cbSize = sizeof state.icon;
  state.icon.hWnd = window;
  state.icon.uID = 1;
  state.icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  state.icon.uCallbackMessage = TRAY_MESSAGE;
  state.icon.hIcon = tray_icon(context.folders);
  wcsncpy(state.icon.szTip, L"Orvalin", sizeof state.icon.szTip / sizeof(wchar_t) - 1);
  g_tray = &state;
  if (!Shell_NotifyIconW(NIM_ADD, &state.icon)) {
    g_tray = nullptr;
    DestroyWindow(window);
    throw std::runtime_error("Shell_NotifyIcon could not add the icon");
  }
  g_window = window;
  if (g_quit_requested) PostMessageW(window, QUIT_MESSAGE, 0, 0);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Shell_NotifyIconW(NIM_DELETE, &state.icon);
  // A console event from now on finds no window and only waits for the exit already under way.
  g_window = nullptr;
  g_tray = nullptr;
  DestroyWindow(window);
}

// `_run_with_tray`
bool _run_with_tray(const RunContext& context) {
  if (!env::get_or("MO_NO_TRAY", "").empty()) return false;
  static BackgroundServer server;
  bool started = false;
  // From the start of the mode, so that no Ctrl+C or console close finds the default reaction.
  SetConsoleCtrlHandler(on_console_event, TRUE);
  try {
    std::string error;
    if (!server.start(context.bind_host, context.port, error)) throw std::runtime_error(error);
    started = true;
    run_tray_loop(context, server);
    // The loop ended on a quit: the service's shut-down gets its time before the clean-up.
    server.wait(QUIT_SERVER_WAIT);
    return true;
  } catch (const std::exception& e) {
    // Blocking mode comes next and must be able to bind the same port.
    if (started) {
      server.request_stop();
      server.wait(QUIT_SERVER_WAIT);
    }
    // Console mode installs its own reaction; a quit asked for meanwhile is lost with this mode.
    SetConsoleCtrlHandler(on_console_event, FALSE);
    say(std::string("⚠️  Tray icon failed to start, using console mode: ") + e.what());
    return false;
  }
}

}  // namespace

bool run_desktop_mode(const RunContext& context) { return _run_with_tray(context); }

}  // namespace orvalin::launcher
