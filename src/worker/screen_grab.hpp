// Full-screen grab, one implementation per platform (screen_grab_linux/_win/_mac.cpp).
//
// Called from the worker's action thread only, one grab at a time. A grab either hands over the
// raw pixels as the platform delivered them (no copy of a 20 MB frame) or, where the platform
// only offers a tool that writes a file, the encoded image file.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace orvalin::worker {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Byte order of one pixel in memory; 'x' is a padding or alpha byte that is dropped.
enum class PixelLayout { rgb, rgbx, bgrx, xrgb };

inline int bytes_per_pixel(PixelLayout layout) { return layout == PixelLayout::rgb ? 3 : 4; }

// Pixel memory from malloc (Xlib hands its image data over this way); freed with free().
using PixelBuffer = std::unique_ptr<unsigned char, void (*)(void*)>;
inline PixelBuffer allocate_pixels(std::size_t bytes) {
  return PixelBuffer(static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1)), std::free);
}

struct Picture {
  PixelSize size;
  PixelLayout layout = PixelLayout::rgb;
  std::size_t stride = 0;  // bytes from one row to the next
  PixelBuffer pixels{nullptr, std::free};
  std::string encoded;     // when not empty: an image file (JPEG, PNG) instead of `pixels`
};

// Grabs the whole screen. False with a readable `error` when there is no screen to grab.
bool grab_screen(Picture& out, std::string& error);

}  // namespace orvalin::worker
