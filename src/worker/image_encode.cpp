#include "worker/image_encode.hpp"

#include "worker/vips_api.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace orvalin::worker {
namespace {

std::string take_vips_error(const VipsApi& v) {
  std::string text = v.error_buffer();
  v.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image library error" : text;
}

// Owns one VipsImage reference.
struct Img {
  const VipsApi* v = nullptr;
  VipsImage* p = nullptr;
  explicit Img(const VipsApi& api, VipsImage* image = nullptr) : v(&api), p(image) {}
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img& operator=(Img&& o) noexcept {
    if (this != &o) {
      reset();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Img() { reset(); }
  void reset() {
    if (p) v->object_unref(p);
    p = nullptr;
  }
};

// Packs the screen's pixels, whatever their byte order and row padding, into tight RGB rows at
// the start of the same memory. One pass in plain C++ is several times cheaper than libvips
// extracting and joining bands, and reusing the frame's own memory spares a second 15 MB buffer
// and its page faults on the key press's path. The write position never passes the read
// position (3 bytes out per 4 in, rows no longer than before), and each pixel is read whole
// before its bytes are written. `R`, `G` and `B` are the colours' offsets in a 4-byte pixel.
template <int R, int G, int B>
void pack_4_bytes_in_place(Picture& picture) {
  const int w = picture.size.width;
  unsigned char* base = picture.pixels.get();
  for (int y = 0; y < picture.size.height; ++y) {
    const unsigned char* in = base + picture.stride * y;
    unsigned char* o = base + static_cast<std::size_t>(w) * 3 * y;
    for (int x = 0; x < w; ++x, in += 4, o += 3) {
      const unsigned char r = in[R], g = in[G], b = in[B];
      o[0] = r;
      o[1] = g;
      o[2] = b;
    }
  }
}

void pack_rgb_in_place(Picture& picture) {
  switch (picture.layout) {
    case PixelLayout::rgbx:
      pack_4_bytes_in_place<0, 1, 2>(picture);
      break;
    case PixelLayout::bgrx:
      pack_4_bytes_in_place<2, 1, 0>(picture);
      break;
    case PixelLayout::xrgb:
      pack_4_bytes_in_place<1, 2, 3>(picture);
      break;
    case PixelLayout::rgb: {
      const std::size_t row = static_cast<std::size_t>(picture.size.width) * 3;
      unsigned char* base = picture.pixels.get();
      for (int y = 1; y < picture.size.height; ++y) std::memmove(base + row * y, base + picture.stride * y, row);
      break;
    }
  }
  picture.layout = PixelLayout::rgb;
  picture.stride = static_cast<std::size_t>(picture.size.width) * 3;
}

// Turns whatever a decoded file holds (grey, grey+alpha, RGBA, 16-bit) into 8-bit sRGB, 3 bands.
bool normalise_decoded(const VipsApi& v, Img& img) {
  if (img.p->Type != VIPS_INTERPRETATION_sRGB) {
    Img srgb(v);
    if (v.colourspace(img.p, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    img = std::move(srgb);
  }
  if (img.p->BandFmt != VIPS_FORMAT_UCHAR) {
    Img u8(v);
    if (v.cast_uchar(img.p, &u8.p, nullptr) != 0) return false;
    img = std::move(u8);
  }
  if (img.p->Bands > 3) {
    Img rgb(v);
    if (v.extract_band(img.p, &rgb.p, 0, "n", 3, nullptr) != 0) return false;
    img = std::move(rgb);
  }
  return img.p->Bands == 3;
}

}  // namespace

PixelSize fit_within(PixelSize size, PixelSize limit) {
  if (size.width <= 0 || size.height <= 0) return size;
  if (size.width <= limit.width && size.height <= limit.height) return size;
  const double w = size.width;
  const double h = size.height;
  // Compare the aspect ratios in integers to pick the side that limits.
  if (static_cast<long long>(size.width) * limit.height >= static_cast<long long>(size.height) * limit.width) {
    const int nh = static_cast<int>(std::lround(h * limit.width / w));
    return {limit.width, std::max(1, std::min(nh, limit.height))};
  }
  const int nw = static_cast<int>(std::lround(w * limit.height / h));
  return {std::max(1, std::min(nw, limit.width)), limit.height};
}

void preload_image_library() {
  std::string error;
  if (!vips_api(error)) return;
  // libvips sets up each operation, and its worker threads, the first time it runs; a small
  // picture that takes the whole road (packing, both Lanczos passes, JPEG) moves that cost from
  // the first press to the wait.
  Picture practice;
  practice.size = {2400, 16};
  practice.layout = PixelLayout::bgrx;
  practice.stride = 2400 * 4;
  practice.pixels = allocate_pixels(practice.stride * 16);
  std::memset(practice.pixels.get(), 0x80, practice.stride * 16);
  EncodedPicture ignored;
  encode_screenshot(std::move(practice), ignored, error);
}

bool encode_screenshot(Picture&& picture, EncodedPicture& out, std::string& error) {
  const VipsApi* api = vips_api(error);
  if (!api) return false;
  const VipsApi& v = *api;

  Img rgb(v);
  if (!picture.encoded.empty()) {
    Img decoded(v, v.image_new_from_buffer(picture.encoded.data(), picture.encoded.size(), "", nullptr));
    if (!decoded.p || !normalise_decoded(v, decoded)) {
      error = take_vips_error(v);
      return false;
    }
    rgb = std::move(decoded);
  } else {
    const int w = picture.size.width;
    const int h = picture.size.height;
    const int bpp = bytes_per_pixel(picture.layout);
    if (w <= 0 || h <= 0 || !picture.pixels || picture.stride < static_cast<std::size_t>(w) * bpp) {
      error = "empty or malformed picture";
      return false;
    }
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    if (picture.layout != PixelLayout::rgb || picture.stride != row) pack_rgb_in_place(picture);
    Img raw(v, v.image_new_from_memory(picture.pixels.get(), row * h, w, h, 3, VIPS_FORMAT_UCHAR));
    if (!raw.p) {
      error = take_vips_error(v);
      return false;
    }
    // Tell the encoder these are sRGB bytes, not three unrelated bands.
    if (v.copy(raw.p, &rgb.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      error = take_vips_error(v);
      return false;
    }
  }

  const PixelSize from{rgb.p->Xsize, rgb.p->Ysize};
  const PixelSize to = fit_within(from);
  if (to != from) {
    Img scaled(v);
    const double hscale = static_cast<double>(to.width) / from.width;
    const double vscale = static_cast<double>(to.height) / from.height;
    if (v.resize(rgb.p, &scaled.p, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      error = take_vips_error(v);
      return false;
    }
    rgb = std::move(scaled);
  }

  void* buf = nullptr;
  size_t len = 0;
  if (v.jpegsave_buffer(rgb.p, &buf, &len, "Q", JPEG_QUALITY, "optimize_coding", TRUE, "strip", TRUE, nullptr) != 0) {
    error = take_vips_error(v);
    return false;
  }
  out.jpeg.assign(static_cast<const char*>(buf), len);
  v.free(buf);
  out.size = {rgb.p->Xsize, rgb.p->Ysize};
  return true;
}

}  // namespace orvalin::worker
