#include "worker/image_encode.hpp"

#include "worker/jpeg_codec.hpp"
#include "worker/lanczos_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace orvalin::worker {
namespace {

// The picture's own rows, for a picture that already fits.
class PictureRows : public JpegRows {
 public:
  explicit PictureRows(const Picture& p) : p_(p) {}
  const unsigned char* row(int y) override { return p_.pixels.get() + p_.stride * static_cast<std::size_t>(y); }

 private:
  const Picture& p_;
};

// Rows as the scaler makes them, one at a time into the same buffer.
class ScaledRows : public JpegRows {
 public:
  ScaledRows(const Picture& p, PixelSize to)
      : scaler_({p.pixels.get(), p.stride, p.layout, p.size}, to), row_(static_cast<std::size_t>(to.width) * 4) {}
  const LanczosScaler& scaler() const { return scaler_; }
  const unsigned char* row(int y) override {
    scaler_.row(y, row_.data());
    return row_.data();
  }

 private:
  LanczosScaler scaler_;
  std::vector<unsigned char> row_;
};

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
  // Wide enough to be scaled, so both passes and the encoder run once.
  Picture practice;
  practice.size = {2400, 16};
  practice.layout = PixelLayout::bgrx;
  practice.stride = 2400 * 4;
  practice.pixels = allocate_pixels(practice.stride * 16);
  if (!practice.pixels) return;
  std::memset(practice.pixels.get(), 0x80, practice.stride * 16);
  EncodedPicture ignored;
  std::string error;
  encode_screenshot(std::move(practice), ignored, error);
}

bool encode_screenshot(Picture&& picture, EncodedPicture& out, std::string& error) {
  if (!picture.encoded.empty()) {
    Picture decoded;
    if (!decode_jpeg(picture.encoded, decoded, error)) return false;
    picture = std::move(decoded);
  }
  const PixelSize from = picture.size;
  if (from.width <= 0 || from.height <= 0 || !picture.pixels ||
      picture.stride < static_cast<std::size_t>(from.width) * bytes_per_pixel(picture.layout)) {
    error = "empty or malformed picture";
    return false;
  }
  const JpegSettings settings{.quality = JPEG_QUALITY, .optimize_coding = true};
  const PixelSize to = fit_within(from);
  bool ok = false;
  if (to == from) {
    PictureRows rows(picture);
    ok = encode_jpeg(from, picture.layout, rows, settings, out.jpeg, error);
  } else {
    ScaledRows rows(picture, to);
    ok = encode_jpeg(to, rows.scaler().layout(), rows, settings, out.jpeg, error);
  }
  if (ok) out.size = to;
  return ok;
}

}  // namespace orvalin::worker
