// The macOS files' own decisions, run here against the stand-ins of the system (standins/): the
// screenshot hotkey (Control+S matched, every key passed on, the tap switched back on, the loop's
// ends), and where the program and its helper are found in the application bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/helper/mac_system_capture.hpp"
#include "platform/paths.hpp"
#include "standins/apple_standins.hpp"
#include "worker/hotkey.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvalin::worker::HotkeyEnd;
using orvalin::worker::HotkeyListener;

namespace {

// The worker's thread: registers the hotkey and runs the listener until it ends.
class ListenerThread {
 public:
  // Opens the listener and applies the choice on the test's thread, then registers and runs on a
  // new one, since run() blocks until the loop ends. `chosen_taken_` keeps the answer of
  // set_hotkey and stays false when no key was chosen.
  explicit ListenerThread(std::optional<orvalin::HotkeyChoice> chosen = std::nullopt) {
    std::string why;
    listener_ = orvalin::worker::open_hotkey_listener(why);
    if (chosen) chosen_taken_ = listener_->set_hotkey(*chosen);
    ready_ = ready_promise_.get_future();
    thread_ = std::thread([this] {
      std::string error;
      const bool ok = listener_->register_hotkey([this] { ++presses_; }, error);
      // Reported before run() blocks, so that registered() can answer while the loop runs. After a
      // failure the thread simply ends and `ended_` stays false.
      ready_promise_.set_value(ok);
      if (!ok) return;
      std::string detail;
      end_ = listener_->run(detail);
      detail_ = detail;
      // Set last: once wait_end sees it, `end_` and `detail_` are complete.
      ended_ = true;
    });
  }
  // Stops a loop that still runs, so that the thread is gone before the fixture's TearDown
  // destroys the taps. After a successful wait_end there is nothing left to join.
  ~ListenerThread() {
    if (thread_.joinable()) {
      listener_->stop();
      thread_.join();
    }
  }
  // Waits for the outcome of registering, then for the loop to run, since a key typed earlier
  // would reach no callback. The future gives its value once, so call this once per object.
  bool registered() { return ready_.get() && standin::wait_until_listening(); }
  // Waits for run() to return.
  bool wait_end(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    thread_.join();
    return true;
  }

  std::unique_ptr<HotkeyListener> listener_;
  bool chosen_taken_ = false;
  std::atomic<int> presses_{0};
  std::atomic<bool> ended_{false};
  HotkeyEnd end_{};
  std::string detail_;

 private:
  std::promise<bool> ready_promise_;
  std::future<bool> ready_;
  std::thread thread_;
};

class MacHotkey : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override { standin::reset(); }
};

TEST_F(MacHotkey, ListensToKeyDownsWithoutHoldingThemBack) {
  ListenerThread t;
  ASSERT_TRUE(t.registered());
  const auto tap = standin::last_tap();
  ASSERT_TRUE(tap);
  // Listen-only: the system cannot wait for the tap nor let it swallow the key.
  EXPECT_EQ(tap->options, kCGEventTapOptionListenOnly);
  EXPECT_EQ(tap->mask, CGEventMaskBit(kCGEventKeyDown));
  EXPECT_TRUE(tap->enabled);
}

// A control character is the low five bits of its letter: S is 0x53, which gives 0x13, and A is
// 0x41, which gives 0x01. In u"\x13s" the escape stops at the s, which is no hexadecimal digit, so
// that text has two characters.
TEST_F(MacHotkey, ControlSIsTheOnlyKeyThatFiresAndEveryKeyIsPassedOn) {
  struct Case {
    const char* what;
    CGEventType type;
    CGEventFlags flags;
    std::u16string chars;
    bool fires;
  };
  const Case cases[] = {
      {"Control+S (the control character)", kCGEventKeyDown, kCGEventFlagMaskControl, u"\x13", true},
      {"Control+S reported as the letter", kCGEventKeyDown, kCGEventFlagMaskControl, u"s", true},
      {"Control+S with caps lock", kCGEventKeyDown, kCGEventFlagMaskControl | kCGEventFlagMaskAlphaShift, u"S", true},
      {"S alone", kCGEventKeyDown, 0, u"s", false},
      {"Control+A", kCGEventKeyDown, kCGEventFlagMaskControl, u"\x01", false},
      {"Control+Shift+S", kCGEventKeyDown, kCGEventFlagMaskControl | kCGEventFlagMaskShift, u"\x13", false},
      {"Control+Option+S", kCGEventKeyDown, kCGEventFlagMaskControl | kCGEventFlagMaskAlternate, u"\x13", false},
      {"Command+Control+S", kCGEventKeyDown, kCGEventFlagMaskControl | kCGEventFlagMaskCommand, u"\x13", false},
      {"Control with two characters (dead key)", kCGEventKeyDown, kCGEventFlagMaskControl, u"\x13s", false},
      {"Control+S released", kCGEventKeyUp, kCGEventFlagMaskControl, u"\x13", false},
  };
  ListenerThread t;
  ASSERT_TRUE(t.registered());
  for (const Case& c : cases) {
    // The count runs on through the cases, so each is judged by the difference. type_key returns
    // once the callback has, so the press has to be counted within the callback.
    const int before = t.presses_;
    const auto passed_on = standin::type_key(c.type, c.flags, c.chars);
    ASSERT_TRUE(passed_on.has_value()) << c.what;
    EXPECT_TRUE(*passed_on) << c.what << ": the key must reach the application in front";
    EXPECT_EQ(t.presses_ - before, c.fires ? 1 : 0) << c.what;
  }
}

orvalin::HotkeyChoice parsed(const char* text) {
  std::string error;
  auto chosen = orvalin::parse_hotkey(text, error);
  EXPECT_TRUE(chosen) << error;
  return chosen.value_or(orvalin::HotkeyChoice{});
}

// Key codes of the US keyboard's S, F9 and the slash.
constexpr std::int64_t KEY_S = 0x01, KEY_F9 = 0x65, KEY_SLASH = 0x2C;

// For Control+Shift+F9, Control alone is too little and an added Command too much, while Caps Lock
// and Fn make no difference. A repeat of the held key is not a new press.
TEST_F(MacHotkey, AChosenKeyFiresByItsKeyCodeWithExactlyItsModifiers) {
  const CGEventFlags ctrl_shift = kCGEventFlagMaskControl | kCGEventFlagMaskShift;
  struct Case {
    const char* what;
    CGEventType type;
    CGEventFlags flags;
    standin::KeyCodes codes;
    bool fires;
  };
  const Case cases[] = {
      {"Control+Shift+F9", kCGEventKeyDown, ctrl_shift, {KEY_F9}, true},
      {"with Caps Lock and Fn (a function key reports Fn)", kCGEventKeyDown,
       ctrl_shift | kCGEventFlagMaskAlphaShift | kCGEventFlagMaskSecondaryFn, {KEY_F9}, true},
      {"held down: the repeats", kCGEventKeyDown, ctrl_shift, {KEY_F9, true}, false},
      {"F9 alone", kCGEventKeyDown, 0, {KEY_F9}, false},
      {"Control+F9", kCGEventKeyDown, kCGEventFlagMaskControl, {KEY_F9}, false},
      {"Command+Control+Shift+F9", kCGEventKeyDown, ctrl_shift | kCGEventFlagMaskCommand, {KEY_F9}, false},
      {"Control+Shift+S", kCGEventKeyDown, ctrl_shift, {KEY_S}, false},
      {"the built-in Control+S", kCGEventKeyDown, kCGEventFlagMaskControl, {KEY_S}, false},
      {"Control+Shift+F9 released", kCGEventKeyUp, ctrl_shift, {KEY_F9}, false},
  };
  ListenerThread t(parsed("ctrl+shift+f9"));
  ASSERT_TRUE(t.chosen_taken_);
  ASSERT_TRUE(t.registered());
  for (const Case& c : cases) {
    const int before = t.presses_;
    // Each key-down carries the character that the built-in Control+S matches, so a listener that
    // still went by characters would fire on Control+F9 and on the built-in's own case.
    const auto passed_on = standin::type_key(c.type, c.flags, c.codes, c.type == kCGEventKeyDown ? u"\x13" : u"");
    ASSERT_TRUE(passed_on.has_value()) << c.what;
    EXPECT_TRUE(*passed_on) << c.what << ": the key must reach the application in front";
    EXPECT_EQ(t.presses_ - before, c.fires ? 1 : 0) << c.what;
  }
}

TEST_F(MacHotkey, AChosenCharacterIsItsKeyWithTheShiftItNeeds) {
  ListenerThread t(parsed("?"));
  ASSERT_TRUE(t.chosen_taken_);
  ASSERT_TRUE(t.registered());
  // Compared with `true` because the result is an optional: nullopt (no callback ran) and false
  // (the key was held back) both fail here, whereas EXPECT_TRUE on the optional itself would
  // accept false.
  EXPECT_EQ(standin::type_key(kCGEventKeyDown, 0, standin::KeyCodes{KEY_SLASH}, u"/"), true);
  EXPECT_EQ(t.presses_, 0) << "the slash is not the question mark";
  EXPECT_EQ(standin::type_key(kCGEventKeyDown, kCGEventFlagMaskShift, standin::KeyCodes{KEY_SLASH}, u"?"), true);
  EXPECT_EQ(t.presses_, 1);
}

TEST_F(MacHotkey, ChoosingControlSKeepsTheBuiltInMatchAndAKeyTheMacLacksIsRefused) {
  {
    // Matched by the character as before, wherever the layout puts the key.
    ListenerThread t(parsed("ctrl+s"));
    ASSERT_TRUE(t.chosen_taken_);
    ASSERT_TRUE(t.registered());
    // The key code differs from KEY_S (0x01), so only the character can identify the key as
    // Control+S here.
    EXPECT_EQ(standin::type_key(kCGEventKeyDown, kCGEventFlagMaskControl, standin::KeyCodes{0x1F}, u"\x13"), true);
    EXPECT_EQ(t.presses_, 1);
  }
  standin::reset();
  std::string why;
  auto listener = orvalin::worker::open_hotkey_listener(why);
  EXPECT_FALSE(listener->set_hotkey(parsed("f21")));
  EXPECT_FALSE(orvalin::worker::hotkey_available(parsed("f21")));
  EXPECT_TRUE(orvalin::worker::hotkey_available(parsed("ctrl+shift+f9")));
}

TEST_F(MacHotkey, ATapTheSystemSwitchedOffIsSwitchedBackOn) {
  ListenerThread t;
  ASSERT_TRUE(t.registered());
  // Each pass switches the tap off, expects it to be on again by the time disable_tap returns, and
  // types one Control+S. Two passes make 2 presses, so the notices themselves count as none.
  for (CGEventType why : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    ASSERT_TRUE(standin::disable_tap(why).has_value());
    EXPECT_TRUE(standin::last_tap()->enabled);
    EXPECT_EQ(standin::type_key(kCGEventKeyDown, kCGEventFlagMaskControl, u"\x13"), true);
  }
  EXPECT_EQ(t.presses_, 2);
  EXPECT_FALSE(t.ended_);
}

TEST_F(MacHotkey, ATapThatStaysOffEndsTheLoopAsAFailure) {
  ListenerThread t;
  ASSERT_TRUE(t.registered());
  standin::refuse_reenable(true);
  standin::disable_tap(kCGEventTapDisabledByTimeout);
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(t.end_, HotkeyEnd::failed);
  EXPECT_FALSE(t.detail_.empty());
}

TEST_F(MacHotkey, StopFromAnotherThreadEndsTheLoop) {
  ListenerThread t;
  ASSERT_TRUE(t.registered());
  t.listener_->stop();
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(t.end_, HotkeyEnd::stopped);
}

TEST_F(MacHotkey, AConsoleInterruptEndsTheLoopAndTheSignalIsHandedBack) {
  // Blocked everywhere, so that only the dispatch source takes it (a signal the process ignores
  // is dropped here unless it is blocked).
  sigset_t intr, old;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  // Blocked before the ListenerThread exists, because new threads inherit the mask; a thread that
  // left SIGINT open could take it with whatever disposition is in force.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &intr, &old), 0);
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    ListenerThread t;
    ASSERT_TRUE(t.registered());
    // Goes to the whole process and stays pending until the source reads it from its signalfd.
    // That read consumes it, so restoring the mask at the end has nothing left to deliver.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(t.wait_end());
    EXPECT_EQ(t.end_, HotkeyEnd::interrupted);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the disposition of SIGINT is restored";
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(MacHotkey, WithoutTheAccessibilityPermissionRegisteringFails) {
  standin::refuse_taps(true);
  ListenerThread t;
  EXPECT_FALSE(t.registered());
}

// ---- where things are found ----

class MacBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    // Process id and test name keep tests in parallel processes from sharing files. The variable
    // is cleared below because a helper it names would be taken before the bundle's.
    root_ = fs::temp_directory_path() / ("orvalin-bundle-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ::unsetenv("MO_MAC_AUDIO_HELPER");
  }
  void TearDown() override {
    standin::reset();
    fs::remove_all(root_);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Orvalin.app as scripts/package-macos leaves it.
  fs::path make_bundle(bool with_helper = true) {
    // canonical needs an existing path, hence make_dir first. It resolves symbolic links in the
    // temporary folder's path, so that the expected paths are in resolved form.
    const fs::path contents = fs::canonical(fs::path(make_dir(root_ / "Orvalin.app" / "Contents")));
    touch(contents / "MacOS" / "Orvalin");
    if (with_helper) touch(contents / "Helpers" / "loopcatch");
    fs::create_directories(contents / "Resources" / "static");
    return contents;
  }
  static fs::path make_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  fs::path root_;
};

TEST_F(MacBundle, TheProgramFindsItsHelperAndPagesInTheBundle) {
  const fs::path contents = make_bundle();
  const fs::path exe = contents / "MacOS" / "Orvalin";
  standin::set_executable_path(exe.string());
  EXPECT_EQ(orvalin::platform::executable_path(), exe);

  const fs::path macos = contents / "MacOS";
  // The order is the order of the search, and duplicates stay: the Helpers folder comes second and
  // fifth, the executable's folder third and fourth.
  const std::vector<fs::path> expected = {
      macos / ".." / "Resources" / "loopcatch",  // the packaged resources
      macos / ".." / "Helpers" / "loopcatch",    // the bundle's Helpers folder
      macos / "loopcatch",                       // beside the executable
      macos / "loopcatch",                       // the code's folder
      macos / ".." / "Helpers" / "loopcatch",
  };
  // Paths compare element by element, so `MacOS/../Helpers` does not equal `Helpers`. The
  // candidates keep the dots, whereas packaged_resource_dir below is expected to return a path
  // without them.
  EXPECT_EQ(orvalin::audio::helper_candidates(), expected);
  // Joined without normalising.
  EXPECT_EQ(orvalin::audio::helper_path(), (macos / ".." / "Helpers" / "loopcatch").string());
  EXPECT_TRUE(orvalin::audio::native_mac_available());
  EXPECT_EQ(orvalin::platform::packaged_resource_dir(macos), contents / "Resources");
}

TEST_F(MacBundle, TheSettingAndTheResourcesFolderComeBeforeTheHelpersFolder) {
  const fs::path contents = make_bundle();
  standin::set_executable_path((contents / "MacOS" / "Orvalin").string());
  touch(contents / "Resources" / "loopcatch");
  EXPECT_EQ(orvalin::audio::helper_path(), (contents / "MacOS" / ".." / "Resources" / "loopcatch").string());

  const fs::path mine = root_ / "my-loopcatch";
  touch(mine);
  ::setenv("MO_MAC_AUDIO_HELPER", mine.c_str(), 1);
  // The setting goes before the folders, but only when it names an existing file: with `nowhere`
  // the search falls back to Resources, which in turn precedes Helpers.
  EXPECT_EQ(orvalin::audio::helper_path(), mine.string());
  ::setenv("MO_MAC_AUDIO_HELPER", (root_ / "nowhere").c_str(), 1);
  EXPECT_EQ(orvalin::audio::helper_path(), (contents / "MacOS" / ".." / "Resources" / "loopcatch").string());
  ::unsetenv("MO_MAC_AUDIO_HELPER");
}

TEST_F(MacBundle, OutsideABundleOnlyTheCodeFolderIsSearched) {
  const fs::path dir = fs::canonical(make_dir(root_ / "build" / "bin"));
  touch(dir / "Orvalin");
  standin::set_executable_path((dir / "Orvalin").string());
  // Two candidates instead of five, the same two that end the list inside a bundle. Neither file
  // exists yet, so no helper is available at first.
  const std::vector<fs::path> expected = {dir / "loopcatch", dir / ".." / "Helpers" / "loopcatch"};
  EXPECT_EQ(orvalin::audio::helper_candidates(), expected);
  EXPECT_FALSE(orvalin::audio::native_mac_available());
  // Creates build/Helpers/loopcatch, which the second candidate reaches through the dots.
  touch(dir / ".." / "Helpers" / "loopcatch");
  EXPECT_EQ(orvalin::audio::helper_path(), (dir / ".." / "Helpers" / "loopcatch").string());
}

TEST_F(MacBundle, ALongPathIsAskedForWithItsSize) {
  // Longer than any first guess of a buffer: the size the system reports is used.
  fs::path deep = root_;
  // Each folder adds 26 characters, the digits of its number and a separator: 10 x 28 + 30 x 29 =
  // 1150 characters, which is above the 1024 asserted below wherever the temporary folder lies.
  for (int i = 0; i < 40; ++i) deep /= "a-rather-long-folder-name-" + std::to_string(i);
  touch(deep / "Orvalin.app" / "Contents" / "MacOS" / "Orvalin");
  const fs::path exe = fs::canonical(deep / "Orvalin.app" / "Contents" / "MacOS" / "Orvalin");
  ASSERT_GT(exe.string().size(), 1024u);
  standin::set_executable_path(exe.string());
  EXPECT_EQ(orvalin::platform::executable_path(), exe);
}

TEST_F(MacBundle, WhenTheSystemCannotNameTheExecutableNoHelperIsOffered) {
  standin::set_executable_path("");
  EXPECT_TRUE(orvalin::platform::executable_path().empty());
  EXPECT_TRUE(orvalin::audio::helper_candidates().empty());
  EXPECT_FALSE(orvalin::audio::native_mac_available());
}

TEST_F(MacBundle, PerUserFilesGoToApplicationSupport) {
  const char* home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the text that getenv's pointer refers to.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/Users/someone", 1);
  EXPECT_EQ(orvalin::platform::user_app_dir(), fs::path("/Users/someone/Library/Application Support/Orvalin"));
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
