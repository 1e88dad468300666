// End to end: the worker process, a real key press on Xvfb, the real local service storing the
// upload and showing the preview on a connected page.
#include "test_support.hpp"
#include "worker_fixtures.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace orvalin::worker {
namespace {

namespace json = boost::json;
using testing::Child;
using testing::XClient;
using testing::Xvfb;

std::optional<json::object> next_preview(orvalin::testing::WsPage& page) {
  for (int i = 0; i < 20; ++i) {
    auto msg = page.read_json(std::chrono::seconds(15));
    if (!msg) return std::nullopt;
    if (msg->is_object() && msg->as_object().contains("type") && msg->as_object().at("type") == "screenshot_preview") {
      return msg->as_object();
    }
  }
  return std::nullopt;
}

TEST(WorkerWithService, KeyPressIsStoredAndPreviewedOnThePage) {
  Xvfb xvfb(2880, 1800);
  if (!xvfb.ok()) GTEST_SKIP() << "no X server for this test: " << xvfb.why();
  if (!testing::wait_port_free(47231, std::chrono::seconds(30))) GTEST_SKIP() << "port 47231 stays busy";
  XClient painter(xvfb.display());
  painter.show_picture(testing::busy_picture(2880, 1800), 2880, 1800);

  orvalin::testing::TempDir shots;
  orvalin::testing::ServiceFixture svc(orvalin::testing::test_options(
      {}, service::Folders{service::default_folders().static_dir, shots.path}));
  orvalin::testing::WsPage page(svc.port());

  Child worker({WORKER_PROGRAM, "--screenshot-worker"}, {{"DISPLAY", xvfb.display()}, {"MO_CLIENT_PORT", std::to_string(svc.port())}});
  const bool ready = worker.wait_for_output("进行截屏并推送到助手");
  // The lock port is one for the whole machine: a worker of another run may have taken it since.
  if (!ready && worker.output().find("已有截圖 worker 在執行") != std::string::npos) GTEST_SKIP() << "port 47231 was taken";
  ASSERT_TRUE(ready) << worker.output();
  ASSERT_TRUE(testing::run_program({"xdotool", "key", "slash"}, {{"DISPLAY", xvfb.display()}}));

  auto preview = next_preview(page);
  ASSERT_TRUE(preview) << worker.output();
  const std::string id(preview->at("id").as_string());
  EXPECT_EQ(id.rfind("shot-", 0), 0u);
  EXPECT_EQ(preview->at("url").as_string(), "/static/screenshots/" + id + ".jpg");

  // Stored under the id, a JPEG of the scaled size, and served back as it was stored.
  const auto stored = shots.path / (id + ".jpg");
  ASSERT_TRUE(std::filesystem::exists(stored));
  std::ifstream in(stored, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto decoded = testing::decode_image(bytes.str());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1728);
  EXPECT_EQ(decoded->height, 1080);
  auto served = orvalin::testing::http_request(svc.port(), "GET", std::string(preview->at("url").as_string()));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, bytes.str());

  // The worker logs the service's answer: the same preview event.
  ASSERT_TRUE(worker.wait_for_output("上传成功，后端返回: ")) << worker.output();
  EXPECT_NE(worker.output().find("\"id\":\"" + id + "\""), std::string::npos) << worker.output();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shots.path), std::filesystem::directory_iterator()), 1);

  worker.signal(SIGINT);
  EXPECT_EQ(worker.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace orvalin::worker
