// The global hotkey, one implementation per platform (hotkey_linux/_win/_mac.cpp): "/" on Linux
// and Windows, Control+S on macOS, or the key MO_SCREENSHOT_HOTKEY chooses. The key is only
// observed, never swallowed: the application in front still receives it.
//
// Threading: open, register_hotkey and run are called from one thread, which run() then blocks;
// `on_press` is called on that thread for every press and must return at once (a Windows
// low-level hook that dawdles is removed by the system). stop() may be called from any thread.
#pragma once
#include "base/hotkey_choice.hpp"
#include "platform/paths.hpp"

#include <functional>
#include <memory>
#include <string>

namespace orvalin::worker {

inline const bool IS_MAC = platform::running_on_mac();

enum class HotkeyEnd {
  stopped,      // stop() was called
  interrupted,  // console interrupt (Ctrl+C)
  failed,       // the facility broke down (display gone, event tap refused); see `detail`
};

class HotkeyListener {
 public:
  using OnPress = std::function<void()>;
  virtual ~HotkeyListener() = default;

  // Observes `chosen` instead of the platform's own key, before `register_hotkey`. False when
  // this system has no such key (see hotkey_available); then the platform's own key stays.
  virtual bool set_hotkey(const HotkeyChoice& chosen) = 0;
  // Starts observing the hotkey; false with `error` when the platform refuses.
  virtual bool register_hotkey(OnPress on_press, std::string& error) = 0;
  // Blocks until stop(), a console interrupt or a failure of the facility.
  virtual HotkeyEnd run(std::string& detail) = 0;
  virtual void stop() = 0;
};

// Whether this system's keyboard has the chosen key (a Mac has no F21 to F24), so that
// `set_hotkey` takes it.
bool hotkey_available(const HotkeyChoice& chosen);

// The platform's facility, or null with `why` when there is none (no display, no input extension).
std::unique_ptr<HotkeyListener> open_hotkey_listener(std::string& why);

}  // namespace orvalin::worker
