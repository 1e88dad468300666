// The worker against a real X server (Xvfb) and real key presses (xdotool): the grab, the hotkey
// that leaves the key to the focused window, and the worker process end to end with a loopback
// receiver standing in for the local service.
#include "worker/hotkey.hpp"
#include "worker/image_encode.hpp"
#include "worker/screen_grab.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
// After gtest: only the key-sym numbers, none of Xlib's macros.
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <regex>

namespace orvalin::worker {
namespace {

using namespace testing;

constexpr unsigned short LOCK_PORT = 47231;
const std::string READY = "按下快捷键 [/] 进行截屏并推送到助手";
const std::string ANOTHER_WORKER = "已有截圖 worker 在執行";

class WithScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>(2880, 1800);
    if (!xvfb_->ok()) GTEST_SKIP() << "no X server for this test: " << xvfb_->why();
    client_ = std::make_unique<XClient>(xvfb_->display());
    if (!client_->get()) GTEST_SKIP() << "cannot connect to Xvfb on " << xvfb_->display();
  }

  bool press(const std::string& keys) {
    return run_program({"xdotool", "key", keys}, {{"DISPLAY", xvfb_->display()}});
  }

  // The worker as its own process, as the launcher starts it.
  std::unique_ptr<Child> start_worker(const std::map<std::string, std::string>& env, bool wait_ready = true,
                                      const std::string& ready_line = READY) {
    auto set = env;
    set.emplace("DISPLAY", xvfb_->display());
    auto child = std::make_unique<Child>(std::vector<std::string>{WORKER_PROGRAM}, set);
    if (wait_ready) {
      const bool ready = child->wait_for_output(ready_line);
      // The lock port is one for the whole machine: between lock_port_free() and this worker's own
      // bind, a worker of another run (another checkout's tests) may take it, and this one then
      // ends at once, as it must. The test skips itself on lost_lock_.
      if (!ready && child->output().find(ANOTHER_WORKER) != std::string::npos) {
        lost_lock_ = true;
      } else {
        EXPECT_TRUE(ready) << child->output();
      }
    }
    return child;
  }

  // GTEST_SKIP only leaves the function it is written in, so the tests skip themselves on false.
  static bool lock_port_free() { return wait_port_free(LOCK_PORT, std::chrono::seconds(30)); }
  static constexpr const char* LOCK_PORT_BUSY = "port 47231 stays busy (a worker of a running Orvalin?)";

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> client_;
  bool lost_lock_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(WithScreen, GrabTakesTheWholeScreenWithItsColours) {
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  client_->show_quadrants(2880, 1800);

  Picture picture;
  std::string error;
  ASSERT_TRUE(grab_screen(picture, error)) << error;
  EXPECT_EQ(picture.size, (PixelSize{2880, 1800}));

  EncodedPicture shot;
  ASSERT_TRUE(encode_screenshot(std::move(picture), shot, error)) << error;
  auto d = decode_image(shot.jpeg);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->width, 1728);
  ASSERT_EQ(d->height, 1080);
  ASSERT_EQ(d->bands, 3);
  struct Spot {
    int x, y;
    int r, g, b;
  };
  // Red, green / blue, white quadrants, sampled at their centres.
  for (const Spot& s : {Spot{432, 270, 255, 0, 0}, Spot{1296, 270, 0, 255, 0}, Spot{432, 810, 0, 0, 255},
                        Spot{1296, 810, 255, 255, 255}}) {
    EXPECT_NEAR(d->at(s.x, s.y, 0), s.r, 8) << s.x << "," << s.y;
    EXPECT_NEAR(d->at(s.x, s.y, 1), s.g, 8) << s.x << "," << s.y;
    EXPECT_NEAR(d->at(s.x, s.y, 2), s.b, 8) << s.x << "," << s.y;
  }
}

TEST_F(WithScreen, GrabFailsCleanlyWithoutADisplay) {
  ::setenv("DISPLAY", ":65000", 1);
  Picture picture;
  std::string error;
  EXPECT_FALSE(grab_screen(picture, error));
  EXPECT_NE(error.find("cannot open X display :65000"), std::string::npos) << error;
}

TEST_F(WithScreen, HotkeyIsSlashAloneAndTheFocusedWindowStillGetsEveryKey) {
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  client_->open_focused_window();

  std::string why;
  auto listener = open_hotkey_listener(why);
  ASSERT_TRUE(listener) << why;
  std::atomic<int> presses{0};
  std::string error;
  ASSERT_TRUE(listener->register_hotkey([&] { ++presses; }, error)) << error;
  HotkeyEnd end{};
  std::thread runner([&] {
    std::string detail;
    end = listener->run(detail);
  });
  // Stops the listener however the test body leaves (a failed ASSERT returns early).
  struct Stopper {
    HotkeyListener& l;
    std::thread& t;
    ~Stopper() {
      if (t.joinable()) {
        l.stop();
        t.join();
      }
    }
  } stopper{*listener, runner};

  // Keys that are not the hotkey first; the slash after them proves they were all looked at.
  const std::pair<const char*, unsigned long> keys[] = {
      {"a", XK_a}, {"question", XK_question}, {"ctrl+slash", XK_slash}, {"alt+slash", XK_slash},
      {"KP_Divide", XK_KP_Divide}, {"slash", XK_slash},
  };
  for (const auto& [k, sym] : keys) ASSERT_TRUE(press(k)) << k;
  ASSERT_TRUE(eventually_true([&] { return presses.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(presses.load(), 1);

  // Nothing was swallowed: the focused window received every key, the hotkey included.
  auto got = client_->key_presses(std::size(keys));
  ASSERT_EQ(got.size(), std::size(keys));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], keys[i].second) << keys[i].first;

  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(eventually_true([&] { return presses.load() == 2; }));

  listener->stop();
  runner.join();
  EXPECT_EQ(end, HotkeyEnd::stopped);
}

TEST_F(WithScreen, HotkeyListenerEndsWhenTheXServerGoes) {
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  std::string why, error;
  auto listener = open_hotkey_listener(why);
  ASSERT_TRUE(listener) << why;
  ASSERT_TRUE(listener->register_hotkey([] {}, error)) << error;
  std::atomic<bool> done{false};
  HotkeyEnd end{};
  std::string detail;
  std::thread runner([&] {
    end = listener->run(detail);
    done = true;
  });
  client_.reset();
  xvfb_->kill();
  const bool ended = eventually_true([&] { return done.load(); }, std::chrono::seconds(10));
  if (!ended) listener->stop();
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(end, HotkeyEnd::failed);
  EXPECT_NE(detail.find("lost"), std::string::npos) << detail;
}

TEST_F(WithScreen, OnePressUploadsOneScaledJpegAndLogsEachStep) {
  if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
  client_->show_picture(busy_picture(2880, 1800), 2880, 1800);
  Receiver receiver;
  // MO_CLIENT_PORT wins over CLIENT_PORT.
  auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}, {"CLIENT_PORT", "1"}});
  if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;

  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(receiver.wait_count(1)) << worker->output();
  ASSERT_TRUE(worker->wait_for_output("上传成功，后端返回: ")) << worker->output();

  auto req = receiver.requests()[0];
  EXPECT_EQ(req.target, "/api/screenshot");
  auto parts = parse_form(req.content_type, req.body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "screenshot.jpg");
  EXPECT_EQ((*parts)[0].content_type, "image/jpeg");
  auto d = decode_image((*parts)[0].data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1728);
  EXPECT_EQ(d->height, 1080);
  EXPECT_EQ(d->bands, 3);

  worker->signal(SIGINT);
  EXPECT_EQ(worker->wait(std::chrono::seconds(10)), 0);

  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  const std::string kb = std::to_string((*parts)[0].data.size() / 1024);
  const std::vector<std::string> expected = {
      "[INFO] ✅ 截屏 worker 已启动",
      "[INFO] 后端地址: " + base,
      "[INFO] " + READY,
      "[INFO] 开始截屏...",
      "[INFO] 截图尺寸: 1728x1080，压缩后大小: " + kb + " KB",
      "[INFO] 正在上传到后端 " + base + "/api/screenshot ...",
      "[INFO] 上传成功，后端返回: {\"type\":\"screenshot_preview\",\"id\":\"shot-1\"}",
      "[INFO] 收到中断信号，退出",
      "[INFO] 截屏 worker 已退出",
  };
  auto lines = worker->lines();
  ASSERT_EQ(lines.size(), expected.size()) << worker->output();
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (.*)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1].str(), expected[i]);
  }
}

TEST_F(WithScreen, PressesWithinASecondAreIgnoredAndTheNextOneCounts) {
  if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
  Receiver receiver;
  auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}});
  if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;

  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(press("slash"));
  std::this_thread::sleep_until(first + std::chrono::milliseconds(500));
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(worker->wait_for_output("截屏过于频繁，已忽略本次触发")) << worker->output();
  ASSERT_TRUE(receiver.wait_count(1));

  std::this_thread::sleep_until(first + std::chrono::milliseconds(1150));
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(receiver.wait_count(2)) << worker->output();
  ASSERT_TRUE(worker->wait_for_output("上传成功")) << worker->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(receiver.count(), 2u);
  const auto out = worker->output();
  EXPECT_EQ(occurrences(out, "截屏过于频繁"), 1u) << out;
  EXPECT_EQ(occurrences(out, "开始截屏..."), 2u) << out;
}

TEST_F(WithScreen, ASecondWorkerRefusesAndLeavesTheFirstRunning) {
  if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
  Receiver receiver;
  auto first = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}});
  if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;
  auto second = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}}, false);
  EXPECT_EQ(second->wait(std::chrono::seconds(10)), 0);
  const auto out = second->output();
  EXPECT_NE(out.find("[WARNING] ⚠️  已有截圖 worker 在執行 → 本實例直接退出(避免一次截兩張)"), std::string::npos) << out;
  EXPECT_EQ(out.find("按下快捷键"), std::string::npos) << out;
  EXPECT_EQ(second->lines().size(), 1u) << out;

  // One press, one shot: only the first worker is listening.
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(receiver.wait_count(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(receiver.count(), 1u);
  EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)));
}

// MO_SCREENSHOT_HOTKEY: the worker names the key it listens for, and only that key takes a shot; a
// setting that names no key is warned about and the slash stays.
TEST_F(WithScreen, TheChosenHotkeyIsNamedAndOnlyItTakesAShot) {
  const struct {
    const char* setting;
    const char* label;
    const char* warning;  // nullptr: none
    std::vector<const char*> other_keys;
    const char* hotkey;
  } cases[] = {
      {"ctrl+shift+s", "Ctrl+Shift+S", nullptr, {"slash", "ctrl+s", "s", "ctrl+alt+shift+s"}, "ctrl+shift+s"},
      {"ctrl+", "/", "is not a key", {"ctrl+shift+s"}, "slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
    Receiver receiver;
    auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}, {"MO_SCREENSHOT_HOTKEY", c.setting}},
                               true, "按下快捷键 [" + std::string(c.label) + "] 进行截屏并推送到助手");
    if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;
    const std::string out = worker->output();
    if (c.warning) {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
      EXPECT_NE(out.find("; the hotkey stays /"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("[WARNING]"), std::string::npos) << out;
    }
    for (const char* k : c.other_keys) ASSERT_TRUE(press(k)) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(receiver.count(), 0u) << worker->output();
    ASSERT_TRUE(press(c.hotkey));
    ASSERT_TRUE(receiver.wait_count(1)) << worker->output();
    worker->signal(SIGINT);
    EXPECT_EQ(worker->wait(std::chrono::seconds(10)), 0);
  }
}

TEST_F(WithScreen, ServiceDownLogsTheFailureAndNothingElse) {
  if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
  const unsigned short dead = unused_port();
  auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(dead)}});
  if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(worker->wait_for_output("上传失败: ")) << worker->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto lines = worker->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("[ERROR] 上传失败: connect 127.0.0.1:" + std::to_string(dead) + ": Connection refused"),
            std::string::npos)
      << worker->output();
  EXPECT_NE(lines[lines.size() - 2].find("正在上传到后端"), std::string::npos);
  EXPECT_FALSE(worker->wait(std::chrono::milliseconds(0))) << "the worker keeps waiting for the next press";

  // The next press a second later tries again (nothing was left over from the failure).
  ASSERT_TRUE(press("slash"));
  EXPECT_TRUE(eventually_true([&] { return occurrences(worker->output(), "上传失败: ") == 2; }));
}

// The copy of the program that takes the next shot is started ahead, once the service answers,
// and waits; each press uses it up and a fresh one takes its place, also when the waiting one has
// died.
TEST_F(WithScreen, TheNextShotProcessWaitsAheadAndIsReplacedEvenWhenItDies) {
  if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
  Receiver receiver;
  receiver.set_healthy(false);
  auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}});
  if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;
  ASSERT_TRUE(eventually_true([&] { return receiver.health_checks() >= 3; })) << worker->output();
  EXPECT_TRUE(child_processes(worker->pid()).empty()) << "a shot process started before the service answered";
  receiver.set_healthy(true);
  auto one_child = [&](int other_than) {
    int found = -1;
    eventually_true([&] {
      auto kids = child_processes(worker->pid());
      found = kids.size() == 1 && kids[0] != other_than ? kids[0] : -1;
      return found > 0;
    });
    return found;
  };

  const int first = one_child(-1);
  ASSERT_GT(first, 0) << "no shot process waits before the first press";
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(receiver.wait_count(1)) << worker->output();
  const int second = one_child(first);
  ASSERT_GT(second, 0) << "no fresh shot process after the shot";
  EXPECT_FALSE(process_running(first));

  // The waiting copy crashes; the next press still gets its picture.
  ::kill(second, SIGKILL);
  ASSERT_TRUE(eventually_true([&] { return !process_running(second); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(press("slash"));
  ASSERT_TRUE(receiver.wait_count(2)) << worker->output();
  const int third = one_child(second);
  EXPECT_GT(third, 0);
  // The upload arrives before the copy has read the answer and logged it.
  EXPECT_TRUE(eventually_true([&] { return occurrences(worker->output(), "上传成功") == 2; })) << worker->output();
  EXPECT_EQ(occurrences(worker->output(), "截屏失败"), 0u) << worker->output();
  auto parts = parse_form(receiver.requests()[1].content_type, receiver.requests()[1].body);
  ASSERT_TRUE(parts && parts->size() == 1);
  auto d = decode_image((*parts)[0].data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1728);
}

// However the worker ends, the copy waiting for the next shot does not outlive it.
TEST_F(WithScreen, TheWaitingShotProcessEndsWithTheWorker) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    if (!lock_port_free()) GTEST_SKIP() << LOCK_PORT_BUSY;
    Receiver receiver;
    auto worker = start_worker({{"MO_CLIENT_PORT", std::to_string(receiver.port())}});
    if (lost_lock_) GTEST_SKIP() << LOCK_PORT_BUSY;
    std::vector<int> kids;
    ASSERT_TRUE(eventually_true([&] { return (kids = child_processes(worker->pid())).size() == 1; }));
    worker->signal(sig);
    worker->wait(std::chrono::seconds(10));
    EXPECT_TRUE(eventually_true([&] { return !process_running(kids[0]); })) << "shot process " << kids[0] << " left over";
  }
}

TEST(WorkerWithoutScreen, HotkeyOffIsLoggedAndTheWorkerEndsWithZero) {
  if (!wait_port_free(LOCK_PORT, std::chrono::seconds(30))) GTEST_SKIP() << "port 47231 stays busy";
  struct Case {
    const char* what;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    const char* reason;
  };
  const Case cases[] = {
      {"no DISPLAY", {}, {"DISPLAY"}, "(DISPLAY is not set)"},
      {"unreachable display", {{"DISPLAY", ":65001"}}, {}, "(cannot open X display :65001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = c.set;
    env["MO_CLIENT_PORT"] = "8123";
    Child worker({WORKER_PROGRAM}, env, c.unset);
    ASSERT_EQ(worker.wait(std::chrono::seconds(10)), 0) << worker.output();
    const auto out = worker.output();
    EXPECT_NE(out.find("[WARNING] ⚠️  键盘热键组件不可用" + std::string(c.reason) + "，截屏快捷键已停用，音频面试不受影响"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("后端地址: http://127.0.0.1:8123"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] 截屏 worker 已退出"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace orvalin::worker
