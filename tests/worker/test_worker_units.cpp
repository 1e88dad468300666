// The worker's parts that need no screen: form encoding, the upload and its verdicts, scaling and
// JPEG encoding, port choice and the single-instance lock.
#include "net/multipart_encode.hpp"
#include "worker/image_encode.hpp"
#include "worker/jpeg_codec.hpp"
#include "worker/lanczos_scale.hpp"
#include "worker/screenshot_worker.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace orvalin::worker {
namespace {

using namespace testing;
using net::MultipartField;
using net::MultipartFile;

// ---- form encoding ----------------------------------------------------------------------------

TEST(MultipartEncode, WritesFieldsThenFilesInTheWireFormat) {
  // The explicit length keeps the zero byte, where building from the bare literal would stop after
  // two bytes. The line break followed by two dashes looks like the start of a delimiter, so a
  // reader that cuts there without comparing the boundary would lose the tail.
  const std::string jpeg("\xff\xd8\x00\r\n--x\xff\xd9", 10);
  // A fixed boundary in place of a random one lets the whole body be compared byte for byte.
  auto form = net::encode_multipart({{"meeting_id", "m-1"}}, {{"file", "a.jpg", "image/jpeg", jpeg}},
                                    [] { return std::string("BOUND"); });
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=BOUND");
  EXPECT_EQ(form.body,
            "--BOUND\r\nContent-Disposition: form-data; name=\"meeting_id\"\r\n\r\nm-1\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n--BOUND--\r\n");
  // And an independent reader gets the same parts back, binary content intact.
  auto parts = parse_form(form.content_type, form.body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "meeting_id");
  // The missing filename is what tells a plain field from a file part.
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].data, jpeg);
}

// Quotes and line breaks in names are percent-encoded: a quote becomes %22, CR becomes %0D and LF
// becomes %0A, so the text after them stays inside the quoted filename and starts no header line
// of its own. An empty content type is sent as application/octet-stream.
TEST(MultipartEncode, NamesCannotBreakOutOfTheirHeader) {
  auto form = net::encode_multipart({}, {{"f\"x", "evil\"\r\nX-Injected: 1.jpg", "", "data"}},
                                    [] { return std::string("B"); });
  EXPECT_EQ(form.body.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"f%22x\"; filename=\"evil%22%0D%0AX-Injected: 1.jpg\""), std::string::npos);
  EXPECT_NE(form.body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  // A content type is written without quotes, so a line break in it is refused with an exception
  // instead of being encoded as it is in names.
  EXPECT_THROW(net::encode_multipart({}, {{"f", "a", "image/jpeg\r\nX: 1", "d"}}), net::MultipartError);
}

TEST(MultipartEncode, BoundaryNeverOccursInTheContent) {
  // The encoder asks the generator again until a boundary will do: the first offer occurs in the
  // field's value, the second is passed over for its space, and the third is taken. A fourth
  // request would read past the end of this vector.
  std::vector<std::string> offered = {"IN-DATA", "has space", "FREE"};
  std::size_t next = 0;
  auto form = net::encode_multipart({{"note", "xx IN-DATA xx"}}, {}, [&] { return offered[next++]; });
  EXPECT_EQ(form.boundary, "FREE");

  // Fresh boundaries are random and differ from call to call.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(net::make_multipart_boundary());
  EXPECT_EQ(seen.size(), 50u);
  // The multipart format allows a boundary of at most 70 characters.
  EXPECT_LE(seen.begin()->size(), 70u);

  // This generator can offer nothing but a string found in the content, so the encoder has to give
  // up with an exception instead of asking forever.
  EXPECT_THROW(net::encode_multipart({{"n", "X"}}, {}, [] { return std::string("X"); }), net::MultipartError);
}

// ---- the upload -------------------------------------------------------------------------------

TEST(Upload, SendsOneFilePartNamedScreenshotJpeg) {
  Receiver receiver;
  // The bytes between the markers are no picture, which shows that the upload passes its input on
  // without decoding it.
  const std::string jpeg = "\xff\xd8 not really a jpeg \xff\xd9";
  auto outcome = upload_screenshot(jpeg, std::to_string(receiver.port()));
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, R"({"type":"screenshot_preview","id":"shot-1"})");

  ASSERT_EQ(receiver.count(), 1u);
  auto req = receiver.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/screenshot");
  auto parts = parse_form(req.content_type, req.body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "screenshot.jpg");
  EXPECT_EQ((*parts)[0].content_type, "image/jpeg");
  EXPECT_EQ((*parts)[0].data, jpeg);
}

// An upload counts as done when the status is a success and the body parses as JSON; the declared
// content type plays no part, as the text/plain row shows. On success the text is the JSON written
// out again, so the space in {"ok": true} is gone. On failure it holds the reason. The two MiB of
// blanks must fail on size, before the question of JSON comes up.
TEST(Upload, VerdictOnEveryKindOfAnswer) {
  struct Case {
    const char* what;
    Receiver::Answer answer;
    bool ok;
    const char* text_has;
  };
  const Case cases[] = {
      {"created with JSON", {201, "application/json", R"({"ok": true})", false}, true, R"({"ok":true})"},
      {"JSON without JSON type", {200, "text/plain", R"(["a"])", false}, true, R"(["a"])"},
      {"UTF-8 kept", {200, "application/json", "{\"m\":\"已保存\"}", false}, true, "已保存"},
      {"server error", {500, "application/json", R"({"detail":"x"})", false}, false, "500 Internal Server Error for url: http://127.0.0.1:"},
      {"refusal", {422, "application/json", R"({"detail":"x"})", false}, false, "422 Unprocessable Entity"},
      {"not JSON", {200, "text/html", "<html>hi</html>", false}, false, "answer is not JSON"},
      {"empty body", {200, "application/json", "", false}, false, "answer is not JSON"},
      {"oversized answer", {200, "application/json", std::string(2 * 1024 * 1024, ' '), false}, false, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own receiver, because the answer is fixed when the receiver is built.
    Receiver receiver(c.answer);
    auto outcome = upload_screenshot("jpeg", std::to_string(receiver.port()));
    EXPECT_EQ(outcome.ok, c.ok) << outcome.text;
    EXPECT_NE(outcome.text.find(c.text_has), std::string::npos) << outcome.text;
  }
}

TEST(Upload, TransportFailuresAreReportedNotThrown) {
  {
    // Nothing is expected to listen on this port, so the connection attempt itself fails and the
    // system's reason has to reach the text.
    auto outcome = upload_screenshot("jpeg", std::to_string(unused_port()));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.text.find("Connection refused"), std::string::npos) << outcome.text;
  }
  {
    Receiver silent({.never = true});
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms limit must both end the wait and appear in the message. The five-second bound
    // below is loose enough for a slow machine, yet still catches an upload that ignores the limit
    // it was given.
    auto outcome = upload_screenshot("jpeg", std::to_string(silent.port()), std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.text.find("within 300 ms"), std::string::npos) << outcome.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The whole string has to be a number from 1 to 65535. "80 " checks that a trailing blank is not
  // skipped over and read as port 80, and 70000 that the value is not cut down to 16 bits.
  for (const char* port : {"abc", "0", "70000", "80 ", ""}) {
    auto outcome = upload_screenshot("jpeg", port);
    EXPECT_FALSE(outcome.ok) << port;
    EXPECT_NE(outcome.text.find("invalid port"), std::string::npos) << outcome.text;
  }
}

// ---- scaling and encoding ---------------------------------------------------------------------

TEST(Scaling, LargestSizeWithinTheLimitKeepingTheAspectRatio) {
  // The smaller of 1920/width and 1080/height is applied to both sides, and pictures that already
  // fit are not enlarged. For 2880x1800 the ratios are 0.667 and 0.6, so 0.6 gives 1728x1080. For
  // 1080x1920 the width is 607.5 and rounds to 608. A side that would round to zero is held at 1,
  // as in 100000x1, while an empty size comes back unchanged.
  const std::pair<PixelSize, PixelSize> table[] = {
      {{2880, 1800}, {1728, 1080}}, {{3840, 2160}, {1920, 1080}}, {{1920, 1200}, {1728, 1080}},
      {{1920, 1080}, {1920, 1080}}, {{1366, 768}, {1366, 768}},   {{5120, 1440}, {1920, 540}},
      {{1080, 1920}, {608, 1080}},  {{1921, 1080}, {1920, 1079}}, {{1920, 1081}, {1918, 1080}},
      {{100000, 1}, {1920, 1}},     {{0, 500}, {0, 500}},
  };
  for (const auto& [in, want] : table) {
    const PixelSize got = fit_within(in);
    EXPECT_EQ(got, want) << in.width << "x" << in.height << " gave " << got.width << "x" << got.height;
  }
}

// ---- the Lanczos-3 scaler --------------------------------------------------------------------

// `rgb` (3 bytes a pixel) laid out as `layout` with `pad` bytes after each row; 'x' bytes are 99.
Picture in_layout(const std::vector<std::uint8_t>& rgb, PixelSize size, PixelLayout layout, std::size_t pad) {
  Picture p;
  p.size = size;
  p.layout = layout;
  const int bpp = bytes_per_pixel(layout);
  // The stride counts the padding: 1920 pixels of xrgb with 12 bytes of padding take 7692 bytes a
  // row.
  p.stride = static_cast<std::size_t>(size.width) * bpp + pad;
  p.pixels = allocate_pixels(p.stride * size.height);
  // The padding gets a value of its own, so a scaler that steps by the width instead of the
  // stride, or reads past the end of a row, gives visibly wrong colours instead of passing by
  // luck.
  std::memset(p.pixels.get(), 0xee, p.stride * size.height);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const std::uint8_t* c = &rgb[(static_cast<std::size_t>(y) * size.width + x) * 3];
      unsigned char* q = p.pixels.get() + p.stride * y + static_cast<std::size_t>(x) * bpp;
      switch (layout) {
        case PixelLayout::rgb: q[0] = c[0], q[1] = c[1], q[2] = c[2]; break;
        case PixelLayout::rgbx: q[0] = c[0], q[1] = c[1], q[2] = c[2], q[3] = 99; break;
        case PixelLayout::bgrx: q[0] = c[2], q[1] = c[1], q[2] = c[0], q[3] = 99; break;
        case PixelLayout::xrgb: q[0] = 99, q[1] = c[0], q[2] = c[1], q[3] = c[2]; break;
      }
    }
  }
  return p;
}

// The scaler's output as 3-byte RGB, whatever the byte order it kept.
std::vector<std::uint8_t> scale_to_rgb(const Picture& p, PixelSize to) {
  // The view only points at the pixels, so the picture has to outlive the scaler.
  LanczosScaler scaler({p.pixels.get(), p.stride, p.layout, p.size}, to);
  EXPECT_EQ(scaler.size(), to);
  // These are the places of red, green and blue within an output pixel. The defaults serve rgb and
  // rgbx; bgrx swaps the outer two, and xrgb moves each one byte on. Output pixels are four bytes
  // wide even when the input has three, hence the row buffer and the steps of 4 below.
  int r = 0, g = 1, b = 2;
  if (scaler.layout() == PixelLayout::bgrx) r = 2, b = 0;
  if (scaler.layout() == PixelLayout::xrgb) r = 1, g = 2, b = 3;
  std::vector<unsigned char> row(static_cast<std::size_t>(to.width) * 4);
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(to.width) * to.height * 3);
  // Rows are asked for from top to bottom, the order in which the scaler can move its ring of
  // input rows forward.
  for (int y = 0; y < to.height; ++y) {
    scaler.row(y, row.data());
    for (int x = 0; x < to.width; ++x) {
      rgb.push_back(row[x * 4 + r]);
      rgb.push_back(row[x * 4 + g]);
      rgb.push_back(row[x * 4 + b]);
    }
  }
  return rgb;
}

// Lanczos-3 straight from its definition, in double precision with no rounding between the
// passes: each output pixel weighs every input pixel within 3 (stretched) of its centre, and the
// weights that fall inside the picture are normalised.
std::vector<std::uint8_t> reference_scale(const std::vector<std::uint8_t>& rgb, PixelSize from, PixelSize to) {
  auto kernel = [](double x) {
    // The formula would divide zero by zero at the centre, where its limit is 1.
    if (x == 0) return 1.0;
    if (std::fabs(x) >= 3) return 0.0;
    const double a = M_PI * x, b = M_PI * x / 3;
    return std::sin(a) / a * (std::sin(b) / b);
  };
  auto weights = [&](int in, int out) {
    std::vector<std::vector<std::pair<int, double>>> all(static_cast<std::size_t>(out));
    // When shrinking, the kernel is widened by the scale so that it also averages away detail too
    // fine for the output. From 2880 to 1728 the scale is 1.667, so each output pixel reaches 5
    // input pixels to either side. Without shrinking the stretch stays 1.
    const double scale = static_cast<double>(in) / out, stretch = std::max(1.0, scale);
    for (int i = 0; i < out; ++i) {
      // Positions are measured between pixel centres: at a scale of 1.667, output pixel 0 is
      // centred on 0.833 in the input, while input pixel 0 lies at 0.5. Leaving out the halves
      // would shift the whole picture.
      const double centre = (i + 0.5) * scale;
      double sum = 0;
      for (int j = 0; j < in; ++j) {
        const double w = kernel((j + 0.5 - centre) / stretch);
        if (w != 0) all[i].emplace_back(j, w), sum += w;
      }
      // Dividing by the sum makes up for weights cut off at the border; without it the edges of a
      // flat picture would change in brightness.
      for (auto& [j, w] : all[i]) w /= sum;
    }
    return all;
  };
  const auto wx = weights(from.width, to.width), wy = weights(from.height, to.height);
  // The horizontal pass comes first, so this holds rows of the new width at the old height. Its
  // values may lie below 0 or above 255 and are kept that way for the second pass.
  std::vector<double> across(static_cast<std::size_t>(to.width) * from.height * 3);
  for (int y = 0; y < from.height; ++y)
    for (int x = 0; x < to.width; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (auto [j, w] : wx[x]) v += w * rgb[(static_cast<std::size_t>(y) * from.width + j) * 3 + c];
        across[(static_cast<std::size_t>(y) * to.width + x) * 3 + c] = v;
      }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height * 3);
  for (int y = 0; y < to.height; ++y)
    for (int x = 0; x < to.width; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (auto [j, w] : wy[y]) v += w * across[(static_cast<std::size_t>(j) * to.width + x) * 3 + c];
        // The kernel's negative lobes can push a value outside 0 to 255 next to a sharp edge.
        // Clamping has to come before the cast, which would otherwise wrap -1 round to 255.
        out[(static_cast<std::size_t>(y) * to.width + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

std::vector<std::uint8_t> noise(PixelSize size, std::uint32_t seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3);
  // Each step advances the seed with wrapping 32-bit arithmetic and takes the top byte, since the
  // low bits of such a generator repeat after short runs. The same seed gives the same picture, so
  // a failure can be repeated.
  for (auto& v : rgb) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return rgb;
}

TEST(LanczosScaler, MatchesTheDoublePrecisionDefinitionWithinOneLevel) {
  struct Case {
    PixelSize from, to;
    PixelLayout layout;
    std::size_t pad;
    bool busy;  // screen-like content, else noise (the hardest case for a filter)
  };
  const Case cases[] = {
      {{2880, 1800}, {1728, 1080}, PixelLayout::bgrx, 0, true},   // both sides over: the usual laptop
      {{1921, 1080}, {1920, 1079}, PixelLayout::rgb, 0, false},   // one side over by a pixel
      {{1920, 1200}, {1728, 1080}, PixelLayout::xrgb, 12, true},  // one side over, padded rows
      {{2881, 601}, {1727, 361}, PixelLayout::rgbx, 4, false},    // odd widths
      {{5120, 60}, {1920, 22}, PixelLayout::bgrx, 0, false},      // shrinking more than twice
      {{4000, 3}, {1920, 1}, PixelLayout::rgb, 1, false},         // rows fewer than the taps
      {{7, 5}, {3, 2}, PixelLayout::rgb, 3, false},               // tiny
      {{9, 4}, {9, 1}, PixelLayout::bgrx, 0, false},              // one side kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + " -> " +
                 std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
    const auto rgb = c.busy ? busy_picture(c.from.width, c.from.height) : noise(c.from, 7u + c.from.width);
    const auto got = scale_to_rgb(in_layout(rgb, c.from, c.layout, c.pad), c.to);
    const auto want = reference_scale(rgb, c.from, c.to);
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(got[i] - want[i]);
      // Only a larger difference moves the mark, so the message names the first place where the
      // worst one occurs. Index 10 would be pixel 3, band 1.
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 1) << "at pixel " << at / 3 << ", band " << at % 3;
  }
}

// A scaler started part-way (one band of a picture scaled on several threads) makes the same rows
// as one that started at the top.
TEST(LanczosScaler, ABandStartedPartWayMatchesTheWholeRun) {
  struct Case {
    PixelSize from, to;
    // The rows at which a fresh scaler begins. Each list ends with the last output row, where the
    // band is a single row and the kernel is cut off by the bottom border.
    std::vector<int> starts;
  };
  const Case cases[] = {{{2880, 1800}, {1728, 1080}, {1, 270, 540, 1079}},
                        {{97, 61}, {31, 20}, {1, 2, 7, 19}},
                        {{40, 40}, {40, 13}, {5, 12}}};
  for (const Case& c : cases) {
    const Picture p = in_layout(busy_picture(c.from.width, c.from.height), c.from, PixelLayout::bgrx, 0);
    const PixelView view{p.pixels.get(), p.stride, p.layout, p.size};
    const std::size_t width = static_cast<std::size_t>(c.to.width) * 4;
    std::vector<unsigned char> whole(width * static_cast<std::size_t>(c.to.height));
    LanczosScaler all(view, c.to);
    for (int y = 0; y < c.to.height; ++y) all.row(y, whole.data() + width * static_cast<std::size_t>(y));
    for (int start : c.starts) {
      LanczosScaler band(view, c.to);
      // This has to come before the first row is asked for, so that the band gathers the input
      // rows its first output row needs, including those above the band.
      band.start_at(start);
      std::vector<unsigned char> row(width);
      for (int y = start; y < c.to.height; ++y) {
        band.row(y, row.data());
        // The match is exact, not within one level, and takes in the fourth byte too: bands scaled
        // on different threads must join without a visible seam.
        ASSERT_EQ(0, std::memcmp(row.data(), whole.data() + width * static_cast<std::size_t>(y), width))
            << c.from.width << "x" << c.from.height << " from row " << start << ": row " << y;
      }
    }
  }
}

TEST(LanczosScaler, FlatStaysFlatAndEdgesRingOnlyNearby) {
  const PixelSize from{2880, 60}, to{1728, 36};
  // Weights that do not quite sum to one would shift a flat picture. At 0 and 255 clamping can
  // hide a shift one way, so the neighbouring levels 1 and 254 are tried as well.
  for (const std::uint8_t level : {0, 1, 127, 254, 255}) {
    const auto out = scale_to_rgb(in_layout(std::vector<std::uint8_t>(2880 * 60 * 3, level), from, PixelLayout::bgrx, 0), to);
    EXPECT_EQ(std::count(out.begin(), out.end(), level), static_cast<long>(out.size())) << int(level);
  }
  // A vertical edge from 64 to 192 in the middle: the overshoot of Lanczos-3 stays small, and
  // output pixels more than the kernel's reach (3 output pixels) away do not see the edge at all.
  std::vector<std::uint8_t> edge(2880 * 60 * 3);
  // Dividing by 3 gives the pixel and the remainder by 2880 its column, so the edge lies at input
  // column 1440, which is 1440 * 0.6 = 864 in the output.
  for (std::size_t i = 0; i < edge.size(); ++i) edge[i] = (i / 3) % 2880 < 1440 ? 64 : 192;
  const auto out = scale_to_rgb(in_layout(edge, from, PixelLayout::rgb, 0), to);
  for (int y = 0; y < to.height; ++y) {
    for (int x = 0; x < to.width; ++x) {
      const int v = out[(static_cast<std::size_t>(y) * to.width + x) * 3];
      EXPECT_GE(v, 64 - 4);
      EXPECT_LE(v, 192 + 4);
      // Output pixel 861 is centred on 861.5 and reaches to 864.5, just over the edge at 864; on
      // the other side 866 is the last that touches it. Leaving out 860 to 867 therefore allows
      // one spare pixel on each side.
      if (x < 860) {
        EXPECT_EQ(v, 64) << x;
      } else if (x > 867) {
        EXPECT_EQ(v, 192) << x;
      }
    }
  }
}

TEST(LanczosScaler, WeightsSumToOneAndStayInsideThePicture) {
  for (const auto& [in, out] : {std::pair{2880, 1728}, {1800, 1080}, {5120, 1920}, {3, 1}, {1081, 1080}, {64, 64}}) {
    const LanczosAxis axis = lanczos_axis(in, out);
    ASSERT_EQ(axis.start.size(), static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i) {
      EXPECT_GE(axis.start[i], 0);
      // Together with the check above, this means that reading `taps` pixels from `start` stays
      // inside the input, even for 3 to 1, where the picture is narrower than the stretched
      // kernel.
      EXPECT_LE(axis.start[i] + axis.taps, in);
      if (i > 0) {
        EXPECT_GE(axis.start[i], axis.start[i - 1]);  // the ring of rows relies on this
      }
      double sum = 0;
      // The weights lie in one flat array, `taps` of them for each output pixel in turn.
      for (int k = 0; k < axis.taps; ++k) sum += axis.weights[static_cast<std::size_t>(i) * axis.taps + k];
      EXPECT_NEAR(sum, 1.0, 1e-5) << in << "->" << out << " at " << i;
    }
  }
  EXPECT_EQ(lanczos3(0), 1.0);
  // The sine of a rounded pi is not exactly zero, hence the tolerance here. At 3 the kernel is cut
  // off, so zero can be expected exactly.
  EXPECT_NEAR(lanczos3(1), 0.0, 1e-12);
  EXPECT_EQ(lanczos3(3), 0.0);
  EXPECT_GT(lanczos3(0.5), 0.5);
  EXPECT_LT(lanczos3(1.5), 0.0);  // the negative lobe that sharpens
}

// A picture in `layout` whose left half is (200, 40, 10) and right half (10, 60, 220).
Picture two_tone(PixelSize size, PixelLayout layout, std::size_t pad = 0) {
  Picture p;
  p.size = size;
  p.layout = layout;
  const int bpp = bytes_per_pixel(layout);
  p.stride = static_cast<std::size_t>(size.width) * bpp + pad;
  p.pixels = allocate_pixels(p.stride * size.height);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const bool left = x < size.width / 2;
      const unsigned char r = left ? 200 : 10, g = left ? 40 : 60, b = left ? 10 : 220;
      unsigned char* q = p.pixels.get() + p.stride * y + static_cast<std::size_t>(x) * bpp;
      // The unused byte differs between the layouts (0, 255 and 7), so an encoder that takes it
      // for a colour misses the expected tones.
      switch (layout) {
        case PixelLayout::rgb: q[0] = r, q[1] = g, q[2] = b; break;
        case PixelLayout::rgbx: q[0] = r, q[1] = g, q[2] = b, q[3] = 0; break;
        case PixelLayout::bgrx: q[0] = b, q[1] = g, q[2] = r, q[3] = 255; break;
        case PixelLayout::xrgb: q[0] = 7, q[1] = r, q[2] = g, q[3] = b; break;
      }
    }
  }
  return p;
}

void expect_two_tone(const Decoded& d) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(d.bands, 3);
  const int y = d.height / 2;
  // The samples sit in the middle of each half, far from the edge, where JPEG blurs the colours.
  // The tolerance of 6 covers the loss in flat areas.
  const int lx = d.width / 4, rx = d.width * 3 / 4;
  EXPECT_NEAR(d.at(lx, y, 0), 200, 6);
  EXPECT_NEAR(d.at(lx, y, 1), 40, 6);
  EXPECT_NEAR(d.at(lx, y, 2), 10, 6);
  EXPECT_NEAR(d.at(rx, y, 0), 10, 6);
  EXPECT_NEAR(d.at(rx, y, 1), 60, 6);
  EXPECT_NEAR(d.at(rx, y, 2), 220, 6);
}

TEST(Encoding, ScreenSizesComeOutAtTheScaledSizeAsRgbJpeg) {
  const std::pair<PixelSize, PixelSize> table[] = {
      {{2880, 1800}, {1728, 1080}}, {{3840, 2160}, {1920, 1080}}, {{1920, 1200}, {1728, 1080}},
      {{1920, 1080}, {1920, 1080}}, {{1366, 768}, {1366, 768}},
  };
  for (const auto& [in, want] : table) {
    SCOPED_TRACE(std::to_string(in.width) + "x" + std::to_string(in.height));
    EncodedPicture shot;
    std::string error;
    ASSERT_TRUE(encode_screenshot(two_tone(in, PixelLayout::bgrx), shot, error)) << error;
    EXPECT_EQ(shot.size, want);
    auto d = decode_image(shot.jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, want.width);
    EXPECT_EQ(d->height, want.height);
    expect_two_tone(*d);
    EXPECT_EQ(shot.jpeg.substr(0, 2), "\xff\xd8");
  }
}

TEST(Encoding, TheJpegHoldsTheScaledPictureRowForRow) {
  // The file decodes to exactly what the same settings make of the scaler's rows: nothing is
  // lost, reordered or reconverted between the scaler and the encoder.
  const PixelSize from{2880, 1800}, to{1728, 1080};
  const auto rgb = busy_picture(from.width, from.height);
  const auto scaled = scale_to_rgb(in_layout(rgb, from, PixelLayout::bgrx, 0), to);
  // Hands the encoder one row at a time straight from the vector, which has to outlive it. The
  // 1728 is the width of `to`, written out because a local class cannot use that variable of the
  // enclosing function.
  struct Rows : JpegRows {
    const std::vector<std::uint8_t>& rgb;
    explicit Rows(const std::vector<std::uint8_t>& p) : rgb(p) {}
    const unsigned char* row(int y) override { return &rgb[static_cast<std::size_t>(y) * 1728 * 3]; }
  } rows(scaled);
  std::string reference, error;
  // The empty braces take the encoder's default settings, so the comparison holds as long as
  // encode_screenshot encodes with those same defaults.
  ASSERT_TRUE(encode_jpeg(to, PixelLayout::rgb, rows, {}, reference, error)) << error;
  EncodedPicture shot;
  ASSERT_TRUE(encode_screenshot(in_layout(rgb, from, PixelLayout::bgrx, 0), shot, error)) << error;
  auto got = decode_image(shot.jpeg), want = decode_image(reference);
  ASSERT_TRUE(got && want);
  ASSERT_EQ(got->pixels.size(), want->pixels.size());
  std::size_t first_difference = 0;
  // Stepping to the first difference, instead of comparing the vectors whole, lets a failure name
  // its row. Equal pictures run to the end.
  while (first_difference < got->pixels.size() && got->pixels[first_difference] == want->pixels[first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, got->pixels.size()) << "first differing row " << first_difference / (1728 * 3);
}

TEST(Encoding, EveryPixelLayoutGivesTheSameColours) {
  const std::pair<PixelLayout, std::size_t> table[] = {
      {PixelLayout::rgb, 0}, {PixelLayout::rgbx, 0}, {PixelLayout::bgrx, 0}, {PixelLayout::xrgb, 0},
      {PixelLayout::rgb, 5}, {PixelLayout::bgrx, 64},  // rows with padding
  };
  for (const auto& [layout, pad] : table) {
    SCOPED_TRACE(static_cast<int>(layout) * 100 + static_cast<int>(pad));
    EncodedPicture shot;
    std::string error;
    // 64x32 is within the limit and keeps its size, so the tones are not changed by any shrinking.
    ASSERT_TRUE(encode_screenshot(two_tone({64, 32}, layout, pad), shot, error)) << error;
    auto d = decode_image(shot.jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 64);
    expect_two_tone(*d);
  }
}

TEST(Encoding, QualityEightyFiveHalvedChromaAndOptimisedTables) {
  const PixelSize size{1366, 768};
  EncodedPicture shot;
  std::string error;
  Picture busy;
  busy.size = size;
  busy.layout = PixelLayout::rgb;
  busy.stride = static_cast<std::size_t>(size.width) * 3;
  const auto rgb = busy_picture(size.width, size.height);
  // The picture gets its own copy of the pixels, because it is moved into encode_screenshot while
  // `rgb` is needed again for the second encoding.
  busy.pixels = allocate_pixels(rgb.size());
  std::memcpy(busy.pixels.get(), rgb.data(), rgb.size());
  ASSERT_TRUE(encode_screenshot(std::move(busy), shot, error)) << error;
  auto d = decode_image(shot.jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bands, 3);
  EXPECT_FALSE(d->progressive);
  // libjpeg's quality scaling: 16 * (200 - 2 * 85) / 100, rounded.
  EXPECT_EQ(d->luma_quant_dc, 5);
  // Two luma samples each way for one of chroma: colour is stored at half the width and half the
  // height.
  EXPECT_EQ(d->luma_sampling, std::make_pair(2, 2));

  // Tables made for the picture beat the standard ones on the same rows.
  struct Rows : JpegRows {
    const std::vector<std::uint8_t>& rgb;
    int width;
    Rows(const std::vector<std::uint8_t>& p, int w) : rgb(p), width(w) {}
    const unsigned char* row(int y) override { return &rgb[static_cast<std::size_t>(y) * width * 3]; }
  };
  std::string standard;
  Rows rows(rgb, size.width);
  // Size, rows and quality equal those of the first encoding, so the tables alone account for the
  // difference. The check below asks for a saving of about two percent, not just a few bytes.
  ASSERT_TRUE(encode_jpeg(size, PixelLayout::rgb, rows, {.quality = 85, .optimize_coding = false}, standard, error));
  EXPECT_LT(shot.jpeg.size(), standard.size() * 98 / 100);
}

TEST(Encoding, JpegFilesAreDecodedScaledAndEncodedAgain) {
  // As the macOS grab tool hands them over: colour, and (from other tools) grey.
  struct Case {
    PixelSize size;
    int bands;
    PixelSize want;
  };
  const Case cases[] = {{{2560, 1600}, 3, {1728, 1080}}, {{1000, 700}, 3, {1000, 700}}, {{2400, 1000}, 1, {1920, 800}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + "/" + std::to_string(c.bands));
    // Left half (200, 40, 10), right half (10, 60, 220); grey: 200 and 60.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.size.width) * c.size.height * c.bands);
    for (int y = 0; y < c.size.height; ++y) {
      for (int x = 0; x < c.size.width; ++x) {
        const bool left = x < c.size.width / 2;
        auto* p = &pixels[(static_cast<std::size_t>(y) * c.size.width + x) * c.bands];
        if (c.bands == 1) {
          p[0] = left ? 200 : 60;
        } else {
          p[0] = left ? 200 : 10, p[1] = left ? 40 : 60, p[2] = left ? 10 : 220;
        }
      }
    }
    Picture file;
    // Filling `encoded` and leaving the pixels empty is what marks the picture as a file that has
    // to be decoded first.
    file.encoded = make_jpeg(c.size.width, c.size.height, c.bands, pixels);
    ASSERT_FALSE(file.encoded.empty());
    EncodedPicture shot;
    std::string error;
    ASSERT_TRUE(encode_screenshot(std::move(file), shot, error)) << error;
    EXPECT_EQ(shot.size, c.want);
    auto d = decode_image(shot.jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.want.width);
    EXPECT_EQ(d->bands, 3);
    if (c.bands == 3) {
      expect_two_tone(*d);
    } else {
      // One grey band in the file becomes three equal bands in the result, so a reader always gets
      // a colour JPEG here.
      for (int band = 0; band < 3; ++band) {
        EXPECT_NEAR(d->at(d->width / 4, d->height / 2, band), 200, 4);
        EXPECT_NEAR(d->at(d->width * 3 / 4, d->height / 2, band), 60, 4);
      }
    }
  }
}

TEST(Encoding, UnreadableInputIsAnErrorNotACrash) {
  std::string error;
  EncodedPicture shot;
  Picture garbage;
  garbage.encoded = "definitely not an image";
  EXPECT_FALSE(encode_screenshot(std::move(garbage), shot, error));
  EXPECT_NE(error.find("cannot read the JPEG file"), std::string::npos) << error;

  // A header that claims a picture far beyond any screen is refused before pixels are taken.
  std::string huge = make_jpeg(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 90));
  // This marker opens the frame header. Two bytes of length and one of precision follow it, so the
  // height starts at offset 5 and the width at 7, high byte first. Setting the high bytes turns
  // 16, or 0x0010, into 0x7f10, which is 32528.
  const auto sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = '\x7f';  // 32 5xx x 32 5xx
  Picture big;
  big.encoded = huge;
  // The string is used again for each input, so it is cleared to keep an earlier message from
  // meeting the next check.
  error.clear();
  EXPECT_FALSE(encode_screenshot(std::move(big), shot, error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;

  // Cut short: the library fills the missing rows and says so only as a warning.
  std::string cut = make_jpeg(64, 64, 3, busy_picture(64, 64));
  cut.resize(cut.size() / 2);
  Picture half;
  half.encoded = cut;
  EXPECT_TRUE(encode_screenshot(std::move(half), shot, error)) << error;
  // The size still comes from the header, although half of the data is gone.
  EXPECT_EQ(shot.size, (PixelSize{64, 64}));

  Picture empty;  // no pixels at all
  error.clear();
  EXPECT_FALSE(encode_screenshot(std::move(empty), shot, error));
  EXPECT_FALSE(error.empty());

  Picture short_stride = two_tone({16, 16}, PixelLayout::bgrx);
  // A row of 16 pixels at four bytes needs 64 bytes, so a stride of 10 cannot be right and is
  // refused.
  short_stride.stride = 10;
  EXPECT_FALSE(encode_screenshot(std::move(short_stride), shot, error));
}

// ---- settings and the lock --------------------------------------------------------------------

class EnvGuard {
 public:
  // Remembers the variables as they are now and puts them back when the guard goes out of scope,
  // also when an ASSERT leaves the test early. The names are kept as pointers, so they have to
  // outlive the guard, as literals do.
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied, because a later setenv may change or replace the text that getenv
      // points to. An unset variable is kept apart from an empty one.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      // A variable that was unset before is removed again, not left behind as an empty string.
      if (v) ::setenv(n, v->c_str(), 1); else ::unsetenv(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Settings, PortComesFromMoClientPortThenClientPortThen8000) {
  EnvGuard guard{"MO_CLIENT_PORT", "CLIENT_PORT"};
  struct Case {
    const char* mo;  // nullptr: unset
    const char* client;
    const char* want;
  };
  // An empty variable counts as unset, so the search goes on to the next one: "" with 8010 gives
  // 8010, and two empty ones give 8000.
  const Case cases[] = {
      {nullptr, nullptr, "8000"}, {"", "8010", "8010"},   {"8020", "8010", "8020"},
      {"", "", "8000"},           {nullptr, "8011", "8011"}, {"8021", nullptr, "8021"},
  };
  for (const auto& c : cases) {
    if (c.mo) ::setenv("MO_CLIENT_PORT", c.mo, 1); else ::unsetenv("MO_CLIENT_PORT");
    if (c.client) ::setenv("CLIENT_PORT", c.client, 1); else ::unsetenv("CLIENT_PORT");
    EXPECT_EQ(resolve_worker_port(), c.want);
  }
  // After the last case the environment still says 8021, so 8010 in the address can only come from
  // the options.
  ScreenshotWorker worker({.port = "8010"});
  EXPECT_EQ(worker.upload_url(), "http://127.0.0.1:8010/api/screenshot");
}

TEST(SingletonLock, OnlyOneHolderAtATimeWithoutAddressReuse) {
  const unsigned short port = unused_port();
  auto first = SingletonLock::acquire(port);
  ASSERT_TRUE(first);
  // The second attempt fails because `first` is still alive and holds the port.
  EXPECT_FALSE(SingletonLock::acquire(port));

  // Starting at -1 shows that the 0 expected below was really written by getsockopt.
  int reuse = -1;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(first->socket().native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  // With address reuse on, some systems let a second socket bind a port already in use, and two
  // workers could then both believe they hold the lock.
  EXPECT_EQ(reuse, 0);

  // Destroying the holder closes its socket, and the port can be taken again at once.
  first.reset();
  EXPECT_TRUE(SingletonLock::acquire(port));
}

}  // namespace
}  // namespace orvalin::worker
