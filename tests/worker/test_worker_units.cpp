// The worker's parts that need no screen: form encoding, the upload and its verdicts, scaling and
// JPEG encoding, port choice and the single-instance lock.
#include "net/multipart_encode.hpp"
#include "worker/image_encode.hpp"
#include "worker/screenshot_worker.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <vips/vips.h>

#include <cstdlib>
#include <set>

namespace orvalin::worker {
namespace {

using namespace testing;
using net::MultipartField;
using net::MultipartFile;

// ---- form encoding ----------------------------------------------------------------------------

TEST(MultipartEncode, WritesFieldsThenFilesInTheWireFormat) {
  const std::string jpeg("\xff\xd8\x00\r\n--x\xff\xd9", 10);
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
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].data, jpeg);
}

TEST(MultipartEncode, NamesCannotBreakOutOfTheirHeader) {
  auto form = net::encode_multipart({}, {{"f\"x", "evil\"\r\nX-Injected: 1.jpg", "", "data"}},
                                    [] { return std::string("B"); });
  EXPECT_EQ(form.body.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"f%22x\"; filename=\"evil%22%0D%0AX-Injected: 1.jpg\""), std::string::npos);
  EXPECT_NE(form.body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_THROW(net::encode_multipart({}, {{"f", "a", "image/jpeg\r\nX: 1", "d"}}), net::MultipartError);
}

TEST(MultipartEncode, BoundaryNeverOccursInTheContent) {
  std::vector<std::string> offered = {"IN-DATA", "has space", "FREE"};
  std::size_t next = 0;
  auto form = net::encode_multipart({{"note", "xx IN-DATA xx"}}, {}, [&] { return offered[next++]; });
  EXPECT_EQ(form.boundary, "FREE");

  // Fresh boundaries are random and differ from call to call.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(net::make_multipart_boundary());
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_LE(seen.begin()->size(), 70u);

  EXPECT_THROW(net::encode_multipart({{"n", "X"}}, {}, [] { return std::string("X"); }), net::MultipartError);
}

// ---- the upload -------------------------------------------------------------------------------

TEST(Upload, SendsOneFilePartNamedScreenshotJpeg) {
  Receiver receiver;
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
    Receiver receiver(c.answer);
    auto outcome = upload_screenshot("jpeg", std::to_string(receiver.port()));
    EXPECT_EQ(outcome.ok, c.ok) << outcome.text;
    EXPECT_NE(outcome.text.find(c.text_has), std::string::npos) << outcome.text;
  }
}

TEST(Upload, TransportFailuresAreReportedNotThrown) {
  {
    auto outcome = upload_screenshot("jpeg", std::to_string(unused_port()));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.text.find("Connection refused"), std::string::npos) << outcome.text;
  }
  {
    Receiver silent({.never = true});
    const auto start = std::chrono::steady_clock::now();
    auto outcome = upload_screenshot("jpeg", std::to_string(silent.port()), std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.text.find("within 300 ms"), std::string::npos) << outcome.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  for (const char* port : {"abc", "0", "70000", "80 ", ""}) {
    auto outcome = upload_screenshot("jpeg", port);
    EXPECT_FALSE(outcome.ok) << port;
    EXPECT_NE(outcome.text.find("invalid port"), std::string::npos) << outcome.text;
  }
}

// ---- scaling and encoding ---------------------------------------------------------------------

TEST(Scaling, LargestSizeWithinTheLimitKeepingTheAspectRatio) {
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
  ASSERT_EQ(d.bands, 3);
  const int y = d.height / 2;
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

TEST(Encoding, EveryPixelLayoutGivesTheSameColours) {
  const std::pair<PixelLayout, std::size_t> table[] = {
      {PixelLayout::rgb, 0}, {PixelLayout::rgbx, 0}, {PixelLayout::bgrx, 0}, {PixelLayout::xrgb, 0},
      {PixelLayout::rgb, 5}, {PixelLayout::bgrx, 64},  // rows with padding
  };
  for (const auto& [layout, pad] : table) {
    SCOPED_TRACE(static_cast<int>(layout) * 100 + static_cast<int>(pad));
    EncodedPicture shot;
    std::string error;
    ASSERT_TRUE(encode_screenshot(two_tone({64, 32}, layout, pad), shot, error)) << error;
    auto d = decode_image(shot.jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 64);
    expect_two_tone(*d);
  }
}

TEST(Encoding, ImageFilesAreScaledAndLoseTheirAlpha) {
  // A PNG with an alpha band, as a file-writing grab tool could hand over.
  ASSERT_EQ(vips_init("worker-tests"), 0);
  VipsImage* base = nullptr;
  VipsImage* png = nullptr;
  ASSERT_EQ(vips_black(&base, 2560, 1600, "bands", 4, nullptr), 0);
  ASSERT_EQ(vips_copy(base, &png, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_pngsave_buffer(png, &buf, &len, "compression", 1, nullptr), 0);
  Picture file;
  file.encoded.assign(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(png);
  g_object_unref(base);

  EncodedPicture shot;
  std::string error;
  ASSERT_TRUE(encode_screenshot(std::move(file), shot, error)) << error;
  auto d = decode_image(shot.jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1728);
  EXPECT_EQ(d->height, 1080);
  EXPECT_EQ(d->bands, 3);
}

TEST(Encoding, UnreadableInputIsAnErrorNotACrash) {
  std::string error;
  EncodedPicture shot;
  Picture garbage;
  garbage.encoded = "definitely not an image";
  EXPECT_FALSE(encode_screenshot(std::move(garbage), shot, error));
  EXPECT_FALSE(error.empty());

  Picture empty;  // no pixels at all
  error.clear();
  EXPECT_FALSE(encode_screenshot(std::move(empty), shot, error));
  EXPECT_FALSE(error.empty());

  Picture short_stride = two_tone({16, 16}, PixelLayout::bgrx);
  short_stride.stride = 10;
  EXPECT_FALSE(encode_screenshot(std::move(short_stride), shot, error));
}

// ---- settings and the lock --------------------------------------------------------------------

class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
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
  const Case cases[] = {
      {nullptr, nullptr, "8000"}, {"", "8010", "8010"},   {"8020", "8010", "8020"},
      {"", "", "8000"},           {nullptr, "8011", "8011"}, {"8021", nullptr, "8021"},
  };
  for (const auto& c : cases) {
    if (c.mo) ::setenv("MO_CLIENT_PORT", c.mo, 1); else ::unsetenv("MO_CLIENT_PORT");
    if (c.client) ::setenv("CLIENT_PORT", c.client, 1); else ::unsetenv("CLIENT_PORT");
    EXPECT_EQ(resolve_worker_port(), c.want);
  }
  ScreenshotWorker worker({.port = "8010"});
  EXPECT_EQ(worker.upload_url(), "http://127.0.0.1:8010/api/screenshot");
}

TEST(SingletonLock, OnlyOneHolderAtATimeWithoutAddressReuse) {
  const unsigned short port = unused_port();
  auto first = SingletonLock::acquire(port);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SingletonLock::acquire(port));

  int reuse = -1;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(first->socket().native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);

  first.reset();
  EXPECT_TRUE(SingletonLock::acquire(port));
}

}  // namespace
}  // namespace orvalin::worker
