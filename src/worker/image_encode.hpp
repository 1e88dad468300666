// The upload form of a screenshot: scaled to fit 1920 x 1080 (Lanczos-3), RGB, JPEG quality 85
// with optimised Huffman tables. Scaling is ours (lanczos_scale.hpp), JPEG is libjpeg-turbo's
// (jpeg_codec.hpp); the picture streams through both a row at a time.
//
// Any thread.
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

// Runs a small picture through scaling and encoding ahead of the first real one (a copy waiting
// for its shot), so the code and the allocator's first pages are in place before the press.
void preload_image_library();

// False with a readable error when the picture cannot be read or encoded. The picture is handed
// over: an image file in it is decoded (and its bytes freed) first.
bool encode_screenshot(Picture&& picture, EncodedPicture& out, std::string& error);

}  // namespace orvalin::worker
