#include "worker/image_encode.hpp"

#include "worker/vips_api.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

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

// Copies the screen's pixels into tightly packed RGB rows, whatever their byte order and padding.
// One pass in plain C++ is several times cheaper than libvips extracting and joining bands, and
// the copy is needed anyway (libvips reads memory only as packed rows). `R`, `G` and `B` are the
// byte offsets of the colours within a 4-byte pixel, fixed so the compiler unrolls the loop.
template <int R, int G, int B>
void pack_4_bytes(const Picture& picture, unsigned char* out) {
  const int w = picture.size.width;
  for (int y = 0; y < picture.size.height; ++y) {
    const unsigned char* in = picture.pixels.get() + picture.stride * y;
    unsigned char* o = out + static_cast<std::size_t>(w) * 3 * y;
    for (int x = 0; x < w; ++x, in += 4, o += 3) {
      o[0] = in[R];
      o[1] = in[G];
      o[2] = in[B];
    }
  }
}

void pack_rgb(const Picture& picture, unsigned char* out) {
  switch (picture.layout) {
    case PixelLayout::rgbx:
      return pack_4_bytes<0, 1, 2>(picture, out);
    case PixelLayout::bgrx:
      return pack_4_bytes<2, 1, 0>(picture, out);
    case PixelLayout::xrgb:
      return pack_4_bytes<1, 2, 3>(picture, out);
    case PixelLayout::rgb:
      break;
  }
  const std::size_t row = static_cast<std::size_t>(picture.size.width) * 3;
  for (int y = 0; y < picture.size.height; ++y) {
    std::memcpy(out + row * y, picture.pixels.get() + picture.stride * y, row);
  }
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
  std::string ignored;
  vips_api(ignored);
}

bool encode_screenshot(const Picture& picture, EncodedPicture& out, std::string& error) {
  const VipsApi* api = vips_api(error);
  if (!api) return false;
  const VipsApi& v = *api;

  Img rgb(v);
  std::unique_ptr<unsigned char[]> packed;  // unless the pixels already are packed RGB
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
    const unsigned char* data = picture.pixels.get();
    if (picture.layout != PixelLayout::rgb || picture.stride != row) {
      packed.reset(new unsigned char[row * h]);  // left uninitialised: every byte is written
      pack_rgb(picture, packed.get());
      data = packed.get();
    }
    Img raw(v, v.image_new_from_memory(data, row * h, w, h, 3, VIPS_FORMAT_UCHAR));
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
