// Linux: the root window of the X display, which spans every monitor.
#include "worker/screen_grab.hpp"
#include "worker/x11_support_linux.hpp"

#include <X11/Xutil.h>

#include <atomic>
#include <bit>

namespace orvalin::worker {
namespace {

struct DisplayCloser {
  Display* d = nullptr;
  std::atomic<bool> lost{false};
  ~DisplayCloser() { x11::close_display(d, lost); }
};

struct ImageDestroyer {
  XImage* img;
  ~ImageDestroyer() {
    if (img) XDestroyImage(img);
  }
};

// Shift and width of a colour mask, to bring any channel depth to 8 bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  unsigned char of(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return static_cast<unsigned char>(v >> (bits - 8));
    return static_cast<unsigned char>(v * 255 / ((1ul << bits) - 1));
  }
};

}  // namespace

bool grab_screen(Picture& out, std::string& error) {
  std::string why;
  DisplayCloser display;
  display.d = x11::open_display(why, &display.lost);
  if (!display.d) {
    error = "screen grab unavailable: " + why;
    return false;
  }
  Display* d = display.d;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
    error = "screen grab unavailable: cannot read the root window";
    return false;
  }

  x11::ErrorTrap trap(d);
  ImageDestroyer image{XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)};
  std::string xerr;
  if (!trap.check(xerr) || !image.img || display.lost) {
    if (display.lost) xerr = "connection to the X server lost";
    error = "XGetImage failed: " + (xerr.empty() ? std::string("no image") : xerr);
    return false;
  }
  XImage* img = image.img;
  const unsigned long rm = attrs.visual->red_mask;
  const unsigned long gm = attrs.visual->green_mask;
  const unsigned long bm = attrs.visual->blue_mask;

  out.size = {img->width, img->height};
  if (img->bits_per_pixel == 32 && rm == 0xff0000 && gm == 0xff00 && bm == 0xff) {
    // The usual 24-bit TrueColor screen: hand Xlib's buffer over as it is, no copy.
    out.layout = img->byte_order == LSBFirst ? PixelLayout::bgrx : PixelLayout::xrgb;
    out.stride = static_cast<std::size_t>(img->bytes_per_line);
    out.pixels = PixelBuffer(reinterpret_cast<unsigned char*>(img->data), std::free);
    img->data = nullptr;
    return true;
  }

  // Any other visual (16-bit, odd masks): convert pixel by pixel.
  const Channel r(rm), g(gm), b(bm);
  const std::size_t row = static_cast<std::size_t>(img->width) * 3;
  out.layout = PixelLayout::rgb;
  out.stride = row;
  out.pixels = allocate_pixels(row * img->height);
  for (int y = 0; y < img->height; ++y) {
    unsigned char* p = out.pixels.get() + row * y;
    for (int x = 0; x < img->width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      *p++ = r.of(px);
      *p++ = g.of(px);
      *p++ = b.of(px);
    }
  }
  return true;
}

}  // namespace orvalin::worker
