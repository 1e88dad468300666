#include "worker/image_encode.hpp"

#include "platform/threads.hpp"
#include "worker/jpeg_codec.hpp"
#include "worker/lanczos_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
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

// At most this many threads scale one picture (the press waits for the scaling: about three
// quarters of the encoding time on one core).
constexpr unsigned MAX_SCALE_THREADS = 4;

// The scaled picture, made before the encoder reads it: in bands of rows side by side, one thread
// and one scaler each (this thread takes the last band). Every row comes out as one scaler alone
// makes it.
class ScaledRows : public JpegRows {
 public:
  ScaledRows(const Picture& p, PixelSize to, unsigned threads)
      : stride_(static_cast<std::size_t>(to.width) * 4), pixels_(stride_ * static_cast<std::size_t>(to.height)) {
    const PixelView from{p.pixels.get(), p.stride, p.layout, p.size};
    const int bands = static_cast<int>(std::clamp(threads, 1u, static_cast<unsigned>(std::max(1, to.height))));
    auto band = [&](int b) {
      const int first = to.height * b / bands, end = to.height * (b + 1) / bands;
      LanczosScaler scaler(from, to);
      scaler.start_at(first);
      for (int y = first; y < end; ++y) scaler.row(y, pixels_.data() + stride_ * static_cast<std::size_t>(y));
      if (b == bands - 1) layout_ = scaler.layout();
    };
    std::vector<std::thread> helpers;
    for (int b = 0; b + 1 < bands; ++b) {
      try {
        helpers.emplace_back(band, b);
      } catch (const std::system_error&) {
        band(b);  // no thread to be had: this one scales the band itself
      }
    }
    band(bands - 1);
    for (std::thread& t : helpers) t.join();
  }
  PixelLayout layout() const { return layout_; }
  const unsigned char* row(int y) override { return pixels_.data() + stride_ * static_cast<std::size_t>(y); }

 private:
  std::size_t stride_;
  std::vector<unsigned char> pixels_;
  PixelLayout layout_ = PixelLayout::rgbx;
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

namespace {
bool encode_on(Picture&& picture, EncodedPicture& out, std::string& error, unsigned threads);
}  // namespace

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
  // On this thread alone: threads of its own would leave their stacks and memory pools behind in
  // a process that then waits for its shot.
  encode_on(std::move(practice), ignored, error, 1);
}

bool encode_screenshot(Picture&& picture, EncodedPicture& out, std::string& error) {
  return encode_on(std::move(picture), out, error, std::min(platform::usable_cores(), MAX_SCALE_THREADS));
}

namespace {
bool encode_on(Picture&& picture, EncodedPicture& out, std::string& error, unsigned threads) {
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
    ScaledRows rows(picture, to, threads);
    ok = encode_jpeg(to, rows.layout(), rows, settings, out.jpeg, error);
  }
  if (ok) out.size = to;
  return ok;
}
}  // namespace

}  // namespace orvalin::worker
