// Linux/X11: XInput2 raw key events selected on the root window. Raw events are copies the X
// server sends to every client that asks, whoever has the focus or a grab, so the application
// in front still gets the key; nothing is grabbed.
#include "worker/hotkey.hpp"
#include "worker/x11_support_linux.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace orvalin::worker {
namespace {

// The write end of the running listener's wake-up pipe, for the SIGINT handler.
std::atomic<int> g_interrupt_fd{-1};

void on_sigint(int) {
  const int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    const char c = 'i';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}

class X11HotkeyListener final : public HotkeyListener {
 public:
  X11HotkeyListener(Display* display, int xi_opcode, int xkb_event_base)
      : display_(display), xi_opcode_(xi_opcode), xkb_event_base_(xkb_event_base) {}

  ~X11HotkeyListener() override {
    if (keymap_) x11::lib().XkbFreeKeyboard(keymap_, 0, True);
    x11::close_display(display_, lost_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  bool init(std::string& why) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      why = "cannot create a wake-up pipe";
      return false;
    }
    x11::lib().XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    if (!load_keymap()) {
      why = "cannot read the keyboard map";
      return false;
    }
    return true;
  }

  bool register_hotkey(OnPress on_press, std::string& error) override {
    on_press_ = std::move(on_press);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{};
    mask.deviceid = XIAllMasterDevices;  // one event per press, from the master keyboard
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    x11::ErrorTrap trap(display_);
    x11::lib().XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    if (!trap.check(error)) return false;
    if (lost_) {
      error = "connection to the X server lost";
      return false;
    }
    return true;
  }

  HotkeyEnd run(std::string& detail) override {
    struct sigaction action {}, previous {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    g_interrupt_fd = wake_[1];
    sigaction(SIGINT, &action, &previous);
    const HotkeyEnd end = loop(detail);
    sigaction(SIGINT, &previous, nullptr);
    g_interrupt_fd = -1;
    return end;
  }

  void stop() override {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  std::atomic<bool> lost_{false};

 private:
  HotkeyEnd loop(std::string& detail) {
    const int xfd = ConnectionNumber(display_);
    for (;;) {
      while (!lost_ && x11::lib().XPending(display_) > 0) {
        XEvent ev;
        x11::lib().XNextEvent(display_, &ev);
        handle(ev);
      }
      if (lost_) {
        detail = "connection to the X server lost";
        return HotkeyEnd::failed;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        detail = "waiting for key events failed";
        return HotkeyEnd::failed;
      }
      if (fds[1].revents & POLLIN) {
        char c = 0;
        while (::read(wake_[0], &c, 1) == 1) {
          if (c == 'i') return HotkeyEnd::interrupted;
          if (c == 's') return HotkeyEnd::stopped;
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // Let Xlib notice the broken connection and flag it.
        x11::lib().XNoOp(display_);
        x11::lib().XFlush(display_);
        if (!lost_) {
          detail = "connection to the X server lost";
          return HotkeyEnd::failed;
        }
      }
    }
  }

  void handle(XEvent& ev) {
    if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
      if (x11::lib().XGetEventData(display_, &ev.xcookie)) {
        if (ev.xcookie.evtype == XI_RawKeyPress) {
          const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
          if (is_hotkey(raw->detail) && on_press_) on_press_();
        }
        x11::lib().XFreeEventData(display_, &ev.xcookie);
      }
      return;
    }
    if (ev.type == xkb_event_base_) {
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&ev);
      if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify) load_keymap();
    }
  }

  bool set_hotkey(const HotkeyChoice& chosen) override {
    KeySym sym = NoSymbol;
    const std::string& k = chosen.key;
    if (k.size() == 1) {
      sym = static_cast<unsigned char>(k[0]);  // printable ASCII: the key symbol is the character
    } else if (k.size() >= 2 && k[0] == 'f') {
      sym = XK_F1 + std::stoi(k.substr(1)) - 1;
    } else {
      static const std::map<std::string, KeySym> named{{"space", XK_space},   {"print", XK_Print}, {"pause", XK_Pause},
                                                       {"insert", XK_Insert}, {"home", XK_Home},   {"end", XK_End}};
      if (auto it = named.find(k); it != named.end()) sym = it->second;
    }
    if (sym == NoSymbol) return false;
    target_ = sym;
    chosen_ = chosen;
    return load_keymap();
  }

  // Which key codes can type the hotkey's symbol at all, so that ordinary typing costs no round trip.
  bool load_keymap() {
    XkbDescPtr fresh = x11::lib().XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!fresh) return false;
    if (keymap_) x11::lib().XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = fresh;
    can_type_key_.assign(256, false);
    for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
      const int count = XkbKeyNumSyms(keymap_, kc);
      const KeySym* syms = XkbKeySymsPtr(keymap_, kc);
      for (int i = 0; i < count; ++i) {
        if (same_key(syms[i])) can_type_key_[kc] = true;
      }
    }
    return true;
  }

  // A letter is the same key in either case (Shift makes "S" of "s").
  bool same_key(KeySym sym) const {
    if (sym >= 'A' && sym <= 'Z') sym += 'a' - 'A';
    return sym == target_;
  }

  // The key types the hotkey's symbol in the keyboard's current state, with exactly the
  // hotkey's Control, Alt and Super held (and Shift when it names Shift; otherwise Shift or AltGr
  // may be needed on some layouts to reach the key, and that is fine).
  bool is_hotkey(int keycode) {
    if (keycode < 0 || keycode >= static_cast<int>(can_type_key_.size()) || !can_type_key_[keycode]) {
      return false;
    }
    XkbStateRec state{};
    if (x11::lib().XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    const unsigned int wanted = (chosen_.ctrl ? ControlMask : 0u) | (chosen_.alt ? Mod1Mask : 0u) | (chosen_.super ? Mod4Mask : 0u);
    if ((state.mods & (ControlMask | Mod1Mask | Mod4Mask)) != wanted) return false;
    if (chosen_.shift && !(state.mods & ShiftMask)) return false;
    unsigned int consumed = 0;
    KeySym sym = NoSymbol;
    if (!x11::lib().XkbTranslateKeyCode(keymap_, static_cast<KeyCode>(keycode),
                                        XkbBuildCoreState(state.mods, state.group),
                                        &consumed, &sym)) {
      return false;
    }
    return same_key(sym);
  }

  Display* display_;
  int xi_opcode_;
  int xkb_event_base_;
  int wake_[2] = {-1, -1};
  XkbDescPtr keymap_ = nullptr;
  std::vector<bool> can_type_key_;
  KeySym target_ = XK_slash;
  HotkeyChoice chosen_{.key = "/"};
  OnPress on_press_;
};

}  // namespace

// Every key the setting names has its key symbol; whether the keyboard can type it shows only in
// the keyboard map (set_hotkey).
bool hotkey_available(const HotkeyChoice&) { return true; }

std::unique_ptr<HotkeyListener> open_hotkey_listener(std::string& why) {
  // A lost connection is reported through the listener's own flag, set up once it exists.
  Display* display = x11::open_display(why);
  if (!display) return nullptr;

  int xi_opcode = 0, event = 0, error = 0;
  if (!x11::lib().XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error)) {
    x11::lib().XCloseDisplay(display);
    why = "the X server has no XInput extension";
    return nullptr;
  }
  int major = 2, minor = 2;
  if (x11::lib().XIQueryVersion(display, &major, &minor) != Success || major < 2) {
    x11::lib().XCloseDisplay(display);
    why = "the X server's XInput is older than 2.0";
    return nullptr;
  }
  int xkb_opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!x11::lib().XkbQueryExtension(display, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    x11::lib().XCloseDisplay(display);
    why = "the X server has no XKEYBOARD extension";
    return nullptr;
  }

  auto listener = std::make_unique<X11HotkeyListener>(display, xi_opcode, xkb_event);
  x11::lib().XSetIOErrorExitHandler(
      display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &listener->lost_);
  if (!listener->init(why)) return nullptr;
  return listener;
}

}  // namespace orvalin::worker
