// Linux: the root window of the X display, which spans every monitor. Through shared memory
// (MIT-SHM) when the X server is on this machine, so a 20 MB frame is not pushed through the
// socket; plain XGetImage otherwise.
#include "worker/screen_grab.hpp"
#include "worker/x11_support_linux.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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

void detach_shared(void* p) {
  if (p) ::shmdt(p);
}

// The frame through a shared memory segment; null when the server cannot share memory with us.
// On success the segment's pixels are handed over in `pixels` (detached when freed).
XImage* grab_shared(Display* d, Window root, const XWindowAttributes& attrs, PixelBuffer& pixels) {
  if (!x11::lib().XShmQueryExtension(d)) return nullptr;
  XShmSegmentInfo shm{};
  XImage* img = x11::lib().XShmCreateImage(d, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
  if (!img) return nullptr;
  shm.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return nullptr;
  }
  void* addr = ::shmat(shm.shmid, nullptr, 0);
  // Marked for removal at once: the segment goes away when both sides have detached, even if
  // this process dies in between.
  ::shmctl(shm.shmid, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) {
    XDestroyImage(img);
    return nullptr;
  }
  shm.shmaddr = img->data = static_cast<char*>(addr);
  shm.readOnly = False;

  x11::ErrorTrap trap(d);
  std::string ignored;
  bool ok = x11::lib().XShmAttach(d, &shm) && trap.check(ignored);  // refused for a server on another machine
  if (ok) {
    ok = x11::lib().XShmGetImage(d, root, img, 0, 0, AllPlanes) && trap.check(ignored);
    x11::lib().XShmDetach(d, &shm);
    x11::lib().XSync(d, False);
  }
  img->data = nullptr;
  if (!ok) {
    ::shmdt(addr);
    XDestroyImage(img);
    return nullptr;
  }
  pixels = PixelBuffer(static_cast<unsigned char*>(addr), detach_shared);
  return img;
}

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
  if (!x11::lib().XGetWindowAttributes(d, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
    error = "screen grab unavailable: cannot read the root window";
    return false;
  }

  PixelBuffer shared{nullptr, std::free};
  ImageDestroyer image{grab_shared(d, root, attrs, shared)};
  if (!image.img && !display.lost) {
    x11::ErrorTrap trap(d);
    image.img = x11::lib().XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    std::string xerr;
    if (!trap.check(xerr) || !image.img) {
      error = "XGetImage failed: " + (xerr.empty() ? std::string("no image") : xerr);
      return false;
    }
  }
  if (display.lost || !image.img) {
    error = "connection to the X server lost";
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
    if (shared) {
      out.pixels = std::move(shared);
    } else {
      out.pixels = PixelBuffer(reinterpret_cast<unsigned char*>(img->data), std::free);
      img->data = nullptr;
    }
    return true;
  }
  // XGetPixel below reads through the image's data pointer.
  if (shared) img->data = reinterpret_cast<char*>(shared.get());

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
  if (shared) img->data = nullptr;  // the segment is detached by `shared`, not freed by Xlib
  return true;
}

}  // namespace orvalin::worker
