// Windows: the primary screen through GDI, in physical pixels whatever the display scaling.
#include "worker/screen_grab.hpp"

#include "platform/win_text.hpp"

#include <windows.h>

namespace orvalin::worker {
namespace {

std::string last_error_text(const char* what) { return platform::error_text(what, GetLastError()); }

// Reads the screen in physical pixels on this thread only, and restores the old setting after.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    // Looked up at run time: older Windows lacks this function, and a direct import would keep the
    // program from loading there.
    set_ = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    if (set_) previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  ~PhysicalPixels() {
    // `previous_` is null when the switch failed, so there is nothing to restore.
    if (set_ && previous_) set_(previous_);
  }

 private:
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

}  // namespace

bool grab_screen(Picture& out, std::string& error) {
  // Must come before the size is read and last through the copy: at 150% scaling an unaware thread
  // would see a 1920x1080 screen as 1280x720.
  PhysicalPixels physical;
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  if (w <= 0 || h <= 0) {
    error = "screen grab unavailable: no screen size";
    return false;
  }
  HDC screen = GetDC(nullptr);
  if (!screen) {
    error = "screen grab unavailable: " + last_error_text("GetDC");
    return false;
  }
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  bool ok = memory && bitmap;
  if (!ok) error = last_error_text("CreateCompatibleBitmap");

  if (ok) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    // CAPTUREBLT brings in layered windows (tool tips, some overlays) too.
    ok = BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY | CAPTUREBLT) != 0;
    // Taken before SelectObject, which could overwrite the thread's last error.
    if (!ok) error = last_error_text("BitBlt");
    // GetDIBits needs the bitmap out of any device context, and DeleteObject fails on one still
    // selected.
    SelectObject(memory, previous);
  }

  if (ok) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Rows of 32-bit pixels need no padding, so 1920x1080 takes 1920 * 1080 * 4 = 8,294,400 bytes.
    out.pixels = allocate_pixels(static_cast<std::size_t>(w) * h * 4);
    // GetDIBits returns the number of rows copied; anything but `h` counts as failure.
    ok = out.pixels && GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), out.pixels.get(), &info, DIB_RGB_COLORS) == h;
    if (!ok) {
      error = last_error_text("GetDIBits");
      out.pixels.reset();
    } else {
      out.size = {w, h};
      out.layout = PixelLayout::bgrx;
      out.stride = static_cast<std::size_t>(w) * 4;
    }
  }

  // Success and failure both end here, so either handle may be null.
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

}  // namespace orvalin::worker
