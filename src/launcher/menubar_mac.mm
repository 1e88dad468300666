// Menu-bar mode (macOS): the status item `OrvalinBar` ("🎧") with the launcher's menu while the
// local service runs on a background thread; SIGTERM and SIGINT are taken by a watcher thread.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "base/env.hpp"
#include "launcher/cleanup.hpp"
#include "launcher/console.hpp"
#include "launcher/desktop.hpp"
#include "platform/processes.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace orvalin::launcher {
namespace {
constexpr std::chrono::milliseconds WATCHER_STOP_PAUSE{300};
constexpr std::chrono::milliseconds PBCOPY_TIMEOUT{5000};
std::shared_ptr<BackgroundServer> g_server;
}  // namespace
}  // namespace orvalin::launcher

@interface OrvalinBar : NSObject
@property(nonatomic, strong) NSStatusItem* item;
@property(nonatomic, copy) NSString* loginURL;
@property(nonatomic, copy) NSString* mobileURL;
@property(nonatomic, copy) NSString* mobileShown;
- (instancetype)initWithPort:(unsigned short)port ip:(NSString*)ip key:(NSString*)key;
@end

@implementation OrvalinBar
- (instancetype)initWithPort:(unsigned short)port ip:(NSString*)ip key:(NSString*)key {
  if ((self = [super init])) {
    _loginURL = [NSString stringWithFormat:@"http://127.0.0.1:%u/login", port];
    // A phone on the network needs this run's pairing key, so the copied address carries it. The
    // notification names the address without it: banners show on a shared screen and stay in the
    // notification history.
    _mobileURL = [NSString stringWithFormat:@"http://%@:%u/mobile?key=%@", ip, port, key];
    _mobileShown = [NSString stringWithFormat:@"http://%@:%u/mobile (pairing key included)", ip, port];
    _item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    _item.button.title = @"🎧";
    NSMenu* menu = [[NSMenu alloc] initWithTitle:@"Orvalin"];
    menu.autoenablesItems = NO;
    NSMenuItem* running = [menu addItemWithTitle:@"Orvalin running" action:nil keyEquivalent:@""];
    running.enabled = NO;
    NSMenuItem* portItem = [menu addItemWithTitle:[NSString stringWithFormat:@"Local port: %u", port]
                                           action:nil
                                    keyEquivalent:@""];
    portItem.enabled = NO;
    [menu addItem:[NSMenuItem separatorItem]];
    [[menu addItemWithTitle:@"Open login page" action:@selector(openLogin:) keyEquivalent:@""] setTarget:self];
    [[menu addItemWithTitle:@"Copy phone address" action:@selector(copyMobile:) keyEquivalent:@""] setTarget:self];
    [menu addItem:[NSMenuItem separatorItem]];
    [[menu addItemWithTitle:@"Quit Orvalin" action:@selector(quitApp:) keyEquivalent:@""] setTarget:self];
    _item.menu = menu;
  }
  return self;
}

// `open_login`
- (void)openLogin:(id)sender {
  (void)sender;
  orvalin::launcher::open_in_browser(self.loginURL.UTF8String);
}

// `copy_mobile`: "pbcopy" gets the address (with the pairing key) as UTF-8 without a line break,
// then a notification.
- (void)copyMobile:(id)sender {
  (void)sender;
  const std::string address = self.mobileURL.UTF8String;
  if (!orvalin::platform::run_command({"pbcopy"}, orvalin::launcher::PBCOPY_TIMEOUT, address)) return;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  NSUserNotification* note = [[NSUserNotification alloc] init];
  note.title = @"Orvalin";
  note.subtitle = @"Phone address copied";
  note.informativeText = self.mobileShown;
  [[NSUserNotificationCenter defaultUserNotificationCenter] deliverNotification:note];
#pragma clang diagnostic pop
}

// `quit_app`: the service gets up to 10 s to stop, then the clean-up, then the loop ends.
- (void)quitApp:(id)sender {
  (void)sender;
  if (orvalin::launcher::g_server) {
    orvalin::launcher::g_server->request_stop();
    orvalin::launcher::g_server->wait(orvalin::launcher::QUIT_SERVER_WAIT);
  }
  orvalin::launcher::_cleanup_children();
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so the loop returns now.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}
@end

namespace orvalin::launcher {
namespace {

// `_run_with_menubar`
bool _run_with_menubar(const RunContext& context) {
  if (!env::get_or("MO_NO_MENUBAR", "").empty()) return false;
  if (NSClassFromString(@"NSStatusBar") == nil) return false;

  // Blocked on the main thread before any other thread starts, so every later thread has them
  // blocked too and only the watcher's sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const bool blocked = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) == 0;

  auto server = std::make_shared<BackgroundServer>();
  bool started = false;
  try {
    std::string error;
    if (!server->start(context.bind_host, context.port, error)) throw std::runtime_error(error);
    started = true;
    g_server = server;
    if (blocked) {
      std::thread([server, stop_signals] {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) != 0) return;
        server->request_stop();
        std::this_thread::sleep_for(WATCHER_STOP_PAUSE);
        _cleanup_children();
        _exit(0);
      }).detach();
    }
    @autoreleasepool {
      NSApplication* app = [NSApplication sharedApplication];
      [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
      NSString* ip = [NSString stringWithUTF8String:context.ip.c_str()];
      if (ip == nil) ip = @"127.0.0.1";
      NSString* key = [NSString stringWithUTF8String:context.pairing_key.c_str()];
      if (key == nil) key = @"";
      OrvalinBar* bar = [[OrvalinBar alloc] initWithPort:context.port ip:ip key:key];
      if (bar == nil || bar.item == nil) throw std::runtime_error("the status item could not be made");
      [app run];
      [[NSStatusBar systemStatusBar] removeStatusItem:bar.item];
    }
    return true;
  } catch (const std::exception& e) {
    if (blocked) pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    // Blocking mode comes next and must be able to bind the same port.
    if (started) {
      server->request_stop();
      server->wait(QUIT_SERVER_WAIT);
    }
    g_server.reset();
    say(std::string("⚠️  Menu bar failed to start, using background mode: ") + e.what());
    return false;
  }
}

}  // namespace

bool run_desktop_mode(const RunContext& context) { return _run_with_menubar(context); }

}  // namespace orvalin::launcher
