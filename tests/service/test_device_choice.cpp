// The user's device choice in front of device selection: the chosen device by name when it is
// there, else the automatic rules and a notice.
#include "service/device_choice.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {
using orvalin::audio::AudioDeviceConfig;
using orvalin::audio::CaptureHooks;
using orvalin::service::DeviceChoice;

AudioDeviceConfig named(std::string n) {
  AudioDeviceConfig c;
  c.name = std::move(n);
  return c;
}

// Hooks over a fixed set of plugged-in device names; the automatic choice is "auto-mic" /
// "auto-output".
CaptureHooks hooks(const std::set<std::string>& plugged) {
  CaptureHooks h;
  h.get_microphone_cfg = [] { return std::optional(named("auto-mic")); };
  h.get_system_audio_cfg = [] { return std::optional(named("auto-output")); };
  h.named_microphone_cfg = [plugged](const std::string& n) -> std::optional<AudioDeviceConfig> {
    if (!plugged.count(n)) return std::nullopt;
    return named("mic:" + n);
  };
  h.named_system_audio_cfg = [plugged](const std::string& n) -> std::optional<AudioDeviceConfig> {
    if (!plugged.count(n)) return std::nullopt;
    return named("out:" + n);
  };
  return h;
}

TEST(DeviceChoice, ChosenWhenPluggedElseAutomaticWithANotice) {
  struct Case {
    const char* what;
    std::optional<std::string> mic, output;
    std::set<std::string> plugged;
    std::string want_mic, want_output;
    std::set<std::string> notices;
  };
  const Case cases[] = {
      {"nothing chosen", std::nullopt, std::nullopt, {"headset"}, "auto-mic", "auto-output", {}},
      {"both plugged", "headset", "speakers", {"headset", "speakers"}, "mic:headset", "out:speakers", {}},
      {"headset unplugged", "headset", "speakers", {"speakers"}, "auto-mic", "out:speakers", {"microphone"}},
      {"both unplugged", "headset", "speakers", {}, "auto-mic", "auto-output", {"microphone", "output"}},
  };
  for (const auto& c : cases) {
    DeviceChoice choice;
    choice.set(c.mic, c.output);
    const CaptureHooks wrapped = choice.wrap(hooks(c.plugged));
    EXPECT_EQ(wrapped.get_microphone_cfg()->display_name(), c.want_mic) << c.what;
    EXPECT_EQ(wrapped.get_system_audio_cfg()->display_name(), c.want_output) << c.what;
    std::set<std::string> roles;
    for (const auto& [role, text] : choice.state().notices) {
      roles.insert(role);
      EXPECT_NE(text.find(role == "microphone" ? *c.mic : *c.output), std::string::npos) << text;
    }
    EXPECT_EQ(roles, c.notices) << c.what;
  }
}

TEST(DeviceChoice, ANoticeGoesWhenTheDeviceReturnsOrTheChoiceChanges) {
  DeviceChoice choice;
  choice.set("headset", std::nullopt);
  choice.wrap(hooks({})).get_microphone_cfg();
  EXPECT_EQ(choice.state().notices.count("microphone"), 1u);
  // Plugged back in: the next search uses it and the notice goes.
  EXPECT_EQ(choice.wrap(hooks({"headset"})).get_microphone_cfg()->display_name(), "mic:headset");
  EXPECT_TRUE(choice.state().notices.empty());
  choice.wrap(hooks({})).get_microphone_cfg();
  // Back to automatic: no notice is left from the old choice.
  choice.set(std::nullopt, std::nullopt);
  EXPECT_TRUE(choice.state().notices.empty());
}

}  // namespace

namespace {
// When a search knows why it found nothing (this system cannot record an output, the audio
// service is stopped), the notice names that cause instead of an unplugged device, and a
// computer without any system audio says why the source is missing.
TEST(DeviceChoice, NoticesNameTheCauseTheSearchGives) {
  CaptureHooks h = hooks({"speakers"});
  h.named_system_audio_cfg = [](const std::string&) -> std::optional<AudioDeviceConfig> {
    orvalin::audio::note_search_problem("this system cannot record an output (no loopback capture)");
    return std::nullopt;
  };
  h.get_system_audio_cfg = []() -> std::optional<AudioDeviceConfig> {
    orvalin::audio::note_search_problem("WASAPI loopback: refused; no Stereo Mix recording device is enabled");
    return std::nullopt;
  };
  DeviceChoice choice;
  choice.set(std::nullopt, "speakers");
  EXPECT_FALSE(choice.wrap(h).get_system_audio_cfg());
  const auto notices = choice.state().notices;
  ASSERT_EQ(notices.count("output"), 1u);
  EXPECT_NE(notices.at("output").find("“speakers” cannot be used: this system cannot record an output"),
            std::string::npos) << notices.at("output");
  EXPECT_EQ(notices.at("output").find("unplugged"), std::string::npos);
  ASSERT_EQ(notices.count("system"), 1u);
  EXPECT_NE(notices.at("system").find("System audio is not available: WASAPI loopback: refused; no Stereo Mix"),
            std::string::npos) << notices.at("system");

  // System audio found again: that notice goes.
  choice.set(std::nullopt, std::nullopt);
  choice.wrap(hooks({})).get_system_audio_cfg();
  EXPECT_TRUE(choice.state().notices.empty());
}
}  // namespace
