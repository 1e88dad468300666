// The upload form of a screenshot: scaled to fit 1920 x 1080 (Lanczos), RGB, JPEG quality 85
// with optimised Huffman tables. Built on libvips.
//
// Any thread; the library is initialised on first use.
#pragma once
#include "worker/screen_grab.hpp"

#include <string>

namespace orvalin::worker {

inline constexpr PixelSize SIZE_LIMIT{1920, 1080};
inline constexpr int JPEG_QUALITY = 85;

// The largest size within `limit` with the picture's aspect ratio; a picture that already fits
// keeps its size. Degenerate sizes (zero or negative) come back unchanged.
PixelSize fit_within(PixelSize size, PixelSize limit = SIZE_LIMIT);

struct EncodedPicture {
  std::string jpeg;
  PixelSize size;  // after scaling
};

// Loads and starts the image library ahead of the first picture and runs a small one through it
// (a copy waiting for its shot); a failure shows again, with its reason, when a picture is encoded.
void preload_image_library();

// False with the library's error text when the picture cannot be read or encoded. The picture's
// pixel memory is reused as working memory (rearranged to packed RGB), so it is handed over.
bool encode_screenshot(Picture&& picture, EncodedPicture& out, std::string& error);

}  // namespace orvalin::worker
