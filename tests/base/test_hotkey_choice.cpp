// The screenshot hotkey as the user writes it: the keys it names, how they are shown, and the
// texts refused with a reason.
#include "base/hotkey_choice.hpp"

#include <gtest/gtest.h>

using orvalin::HotkeyChoice;
using orvalin::parse_hotkey;

TEST(HotkeyChoice, ReadsModifiersAndAKey) {
  // In "ctrl++" the first plus separates and the second is the key. Modifiers and keys are read in
  // either case, "Control" is shown as "Ctrl", and the stored key is lower case.
  const struct {
    const char* text;
    HotkeyChoice want;
    const char* label;
  } cases[] = {
      {"/", {.key = "/"}, "/"},
      {"ctrl+shift+s", {.ctrl = true, .shift = true, .key = "s"}, "Ctrl+Shift+S"},
      {"Control+Alt+F9", {.ctrl = true, .alt = true, .key = "f9"}, "Ctrl+Alt+F9"},
      {"super+print", {.super = true, .key = "print"}, "Super+Print"},
      {"ctrl++", {.ctrl = true, .key = "+"}, "Ctrl++"},
      {"f24", {.key = "f24"}, "F24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto chosen = parse_hotkey(c.text, error);
    // An assertion, so that a refused text ends the test before the empty result is dereferenced
    // below.
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(*chosen, c.want);
    EXPECT_EQ(chosen->label(), c.label);
  }
}

TEST(HotkeyChoice, RefusesWhatNamesNoKeyAndSaysWhy) {
  // Function keys are tested just outside their range: F24 is accepted above, f25 and f0 are not.
  // "ctrl+" has a separator with nothing after it.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "must name a key"},
      {"ctrl+", "is not a key"},
      {"hyper+s", "unknown modifier \"hyper\""},
      {"ctrl+shift+ss", "\"ss\" is not a key"},
      {"f25", "\"f25\" is not a key"},
      {"f0", "\"f0\" is not a key"},
      {"ctrl+é", "is not a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parse_hotkey(c.text, error));
    // Only a fragment of the message is compared, so its other wording may change.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}
