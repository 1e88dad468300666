#include "worker/image_encode.hpp"

#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvalin::worker {
namespace {

bool vips_ready(std::string& error) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = vips_init("orvalin") == 0;
    if (ok) {
      // Every picture is new; cached operations would only keep 20 MB frames alive between shots.
      vips_cache_set_max(0);
      vips_cache_set_max_mem(0);
    }
  });
  if (!ok) error = "image library failed to start";
  return ok;
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image library error" : text;
}

// Owns one VipsImage reference.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  explicit Img(VipsImage* image) : p(image) {}
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img(Img&& o) noexcept : p(o.p) { o.p = nullptr; }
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
    if (p) g_object_unref(p);
    p = nullptr;
  }
};

// Picks bands `order` (three indices) out of `in`, giving an RGB image.
bool pick_rgb(const Img& in, const int (&order)[3], Img& out) {
  if (order[0] == 0 && order[1] == 1 && order[2] == 2) {
    if (vips_extract_band(in.p, &out.p, 0, "n", 3, nullptr) != 0) return false;
    return true;
  }
  Img bands[3];
  for (int i = 0; i < 3; ++i) {
    if (vips_extract_band(in.p, &bands[i].p, order[i], nullptr) != 0) return false;
  }
  VipsImage* parts[3] = {bands[0].p, bands[1].p, bands[2].p};
  return vips_bandjoin(parts, &out.p, 3, nullptr) == 0;
}

// Turns whatever a decoded file holds (grey, grey+alpha, RGBA, 16-bit) into 8-bit sRGB, 3 bands.
bool normalise_decoded(Img& img) {
  if (img.p->Type != VIPS_INTERPRETATION_sRGB) {
    Img srgb;
    if (vips_colourspace(img.p, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    img = std::move(srgb);
  }
  if (img.p->BandFmt != VIPS_FORMAT_UCHAR) {
    Img u8;
    if (vips_cast_uchar(img.p, &u8.p, nullptr) != 0) return false;
    img = std::move(u8);
  }
  if (img.p->Bands > 3) {
    Img rgb;
    if (vips_extract_band(img.p, &rgb.p, 0, "n", 3, nullptr) != 0) return false;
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

bool encode_screenshot(const Picture& picture, EncodedPicture& out, std::string& error) {
  if (!vips_ready(error)) return false;

  Img rgb;
  std::vector<unsigned char> packed;  // only when rows carry padding
  if (!picture.encoded.empty()) {
    Img decoded(vips_image_new_from_buffer(picture.encoded.data(), picture.encoded.size(), "", nullptr));
    if (!decoded.p || !normalise_decoded(decoded)) {
      error = take_vips_error();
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
    const std::size_t row = static_cast<std::size_t>(w) * bpp;
    const unsigned char* data = picture.pixels.get();
    if (picture.stride != row) {
      packed.resize(row * h);
      for (int y = 0; y < h; ++y) std::memcpy(packed.data() + row * y, data + picture.stride * y, row);
      data = packed.data();
    }
    Img raw(vips_image_new_from_memory(data, row * h, w, h, bpp, VIPS_FORMAT_UCHAR));
    if (!raw.p) {
      error = take_vips_error();
      return false;
    }
    static constexpr int RGB[3] = {0, 1, 2};
    static constexpr int BGRX[3] = {2, 1, 0};
    static constexpr int XRGB[3] = {1, 2, 3};
    const int(&order)[3] = picture.layout == PixelLayout::bgrx ? BGRX : picture.layout == PixelLayout::xrgb ? XRGB : RGB;
    if (picture.layout == PixelLayout::rgb) {
      rgb = std::move(raw);
    } else if (!pick_rgb(raw, order, rgb)) {
      error = take_vips_error();
      return false;
    }
    // Tell the encoder these are sRGB bytes, not three unrelated bands.
    Img tagged;
    if (vips_copy(rgb.p, &tagged.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      error = take_vips_error();
      return false;
    }
    rgb = std::move(tagged);
  }

  const PixelSize from{rgb.p->Xsize, rgb.p->Ysize};
  const PixelSize to = fit_within(from);
  if (to != from) {
    Img scaled;
    const double hscale = static_cast<double>(to.width) / from.width;
    const double vscale = static_cast<double>(to.height) / from.height;
    if (vips_resize(rgb.p, &scaled.p, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      error = take_vips_error();
      return false;
    }
    rgb = std::move(scaled);
  }

  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(rgb.p, &buf, &len, "Q", JPEG_QUALITY, "optimize_coding", TRUE, "strip", TRUE,
                           nullptr) != 0) {
    error = take_vips_error();
    return false;
  }
  out.jpeg.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  out.size = {rgb.p->Xsize, rgb.p->Ysize};
  return true;
}

}  // namespace orvalin::worker
