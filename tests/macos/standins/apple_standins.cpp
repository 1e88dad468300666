// The stand-ins' workings (apple_standins.hpp says what they are for).
#include "apple_standins.hpp"

#include <dispatch/dispatch.h>
#include <mach-o/dyld.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// ---- objects behind the opaque types ----

struct __CFRunLoop {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool running = false;
  bool stop = false;
};

struct __CFMachPort {
  CGEventTapCallBack callback = nullptr;
  void* user_info = nullptr;
  standin::TapRecord record;
  __CFRunLoop* loop = nullptr;
};

struct __CFRunLoopSource {
  __CFMachPort* port = nullptr;
};

struct __CGEvent {
  CGEventType type{};
  CGEventFlags flags = 0;
  std::u16string chars;
  standin::KeyCodes codes;
};

struct dispatch_source_type_s {
  int kind;
};

namespace {

std::mutex g_mutex;  // guards everything below
std::vector<std::unique_ptr<__CFMachPort>> g_taps;
bool g_refuse_taps = false;
bool g_refuse_reenable = false;
std::string g_executable;

__CFRunLoop* current_loop() {
  thread_local __CFRunLoop loop;
  return &loop;
}

__CFMachPort* newest_tap() {
  std::lock_guard lock(g_mutex);
  return g_taps.empty() ? nullptr : g_taps.back().get();
}

// Runs `work` on the run loop of the newest tap and waits for its result.
std::optional<bool> on_tap_loop(CGEventType type, CGEventFlags flags, const std::u16string& chars,
                                standin::KeyCodes codes, std::chrono::milliseconds timeout) {
  __CFMachPort* tap = newest_tap();
  if (tap == nullptr) return std::nullopt;
  __CFRunLoop* loop = nullptr;
  {
    std::lock_guard lock(g_mutex);
    // A key needs an enabled tap, but the two notices of a switched-off tap must reach a disabled
    // one: disable_tap clears `enabled` just before it sends them. The tap's event mask is not
    // consulted, so a key-up arrives even when only key-downs were asked for.
    const bool key = type != kCGEventTapDisabledByTimeout && type != kCGEventTapDisabledByUserInput;
    if (!tap->record.on_running_loop || (key && !tap->record.enabled)) return std::nullopt;
    loop = tap->loop;
  }
  // The job shares both of these and has its own copy of the characters, because the caller may
  // time out and return while the job is still queued. Giving up does not remove the job.
  auto result = std::make_shared<std::optional<bool>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // g_mutex has been released by now. CFRunLoopRun takes the loop's mutex first and g_mutex
    // second, so nesting them here the other way round could deadlock.
    std::lock_guard lock(loop->m);
    loop->work.push_back([tap, type, flags, chars, codes, result, done] {
      // The event lives on the job's stack, so the callback may use it only until it returns.
      // Handing back the same address means that the key goes on; null or another event counts as
      // held back.
      __CGEvent event{type, flags, chars, codes};
      CGEventRef back = tap->callback(nullptr, type, &event, tap->user_info);
      *result = back == &event;
      // Stored after the result, so that a caller that sees `done` also sees the finished result.
      done->store(true);
    });
  }
  loop->cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done->load()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return *result;
}

// A signal source: a thread that waits for the signal through a signalfd (the test blocks the
// signal in every thread, as the process's ignored disposition would otherwise discard it here)
// and calls the handler, as libdispatch calls it on the source's queue.
struct SignalWatch {
  int signal = 0;
  int fd = -1;
  int wake[2] = {-1, -1};
  dispatch_function_t handler = nullptr;
  void* context = nullptr;
  std::thread thread;
};
std::mutex g_sources_mutex;
std::vector<std::pair<dispatch_object_t, std::unique_ptr<SignalWatch>>> g_sources;

// Returns null for an object that is not a registered source, and the callers then do nothing. The
// lock covers only the search, so a source must not be released while another call still uses its
// watch.
SignalWatch* watch_of(dispatch_object_t object) {
  std::lock_guard lock(g_sources_mutex);
  for (auto& [o, w] : g_sources) {
    if (o == object) return w.get();
  }
  return nullptr;
}

}  // namespace

// ---- Core Foundation ----

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFRunLoopMode kCFRunLoopDefaultMode = reinterpret_cast<CFStringRef>("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = reinterpret_cast<CFStringRef>("kCFRunLoopCommonModes");

CFTypeRef CFRetain(CFTypeRef cf) { return cf; }
void CFRelease(CFTypeRef) {}  // the stand-ins' objects live until reset()

CFRunLoopRef CFRunLoopGetCurrent(void) { return current_loop(); }
CFRunLoopRef CFRunLoopGetMain(void) { return current_loop(); }

// Runs queued jobs on the calling thread until CFRunLoopStop. Taps are marked as listening once,
// at the start, so a source has to be added before the loop runs. `stop` is checked ahead of each
// job, so jobs still queued at a stop are left undone.
void CFRunLoopRun(void) {
  __CFRunLoop* loop = current_loop();
  std::unique_lock lock(loop->m);
  loop->running = true;
  loop->stop = false;
  {
    std::lock_guard taps(g_mutex);
    for (auto& t : g_taps) {
      if (t->loop == loop) t->record.on_running_loop = true;
    }
  }
  while (!loop->stop) {
    if (!loop->work.empty()) {
      auto job = std::move(loop->work.front());
      loop->work.pop_front();
      // The mutex is not recursive: the callback may call CFRunLoopStop, which locks it, and other
      // threads may queue keys meanwhile.
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    loop->cv.wait(lock);
  }
  loop->running = false;
  std::lock_guard taps(g_mutex);
  for (auto& t : g_taps) {
    if (t->loop == loop) t->record.on_running_loop = false;
  }
}

void CFRunLoopStop(CFRunLoopRef rl) {
  {
    std::lock_guard lock(rl->m);
    // Set under the mutex, so that the change cannot fall between the loop's check of `stop` and
    // its wait, where the notification would be lost.
    rl->stop = true;
  }
  rl->cv.notify_all();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
  std::lock_guard lock(g_mutex);
  source->port->loop = rl;
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
  std::lock_guard lock(g_mutex);
  if (source->port->loop == rl) source->port->loop = nullptr;
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  static std::mutex m;
  static std::vector<std::unique_ptr<__CFRunLoopSource>> sources;
  std::lock_guard lock(m);
  sources.push_back(std::make_unique<__CFRunLoopSource>());
  sources.back()->port = port;
  return sources.back().get();
}

void CFMachPortInvalidate(CFMachPortRef port) {
  std::lock_guard lock(g_mutex);
  port->record.invalidated = true;
}

// ---- Quartz event taps ----

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo) {
  std::lock_guard lock(g_mutex);
  if (g_refuse_taps) return nullptr;
  auto port = std::make_unique<__CFMachPort>();
  port->callback = callback;
  port->user_info = userInfo;
  port->record = {tap, place, options, eventsOfInterest, true, false, false};
  g_taps.push_back(std::move(port));
  return g_taps.back().get();
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
  std::lock_guard lock(g_mutex);
  // While re-enabling is refused, the tap ends up off whatever is asked, even if it was on before.
  tap->record.enabled = enable && !g_refuse_reenable;
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
  std::lock_guard lock(g_mutex);
  return tap->record.enabled;
}

CGEventFlags CGEventGetFlags(CGEventRef event) { return event->flags; }

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  switch (field) {
    case kCGKeyboardEventKeycode:
      return event->codes.key_code;
    case kCGKeyboardEventAutorepeat:
      return event->codes.autorepeat ? 1 : 0;
    default:
      return 0;
  }
}

void CGEventKeyboardGetUnicodeString(CGEventRef event, UniCharCount maxStringLength, UniCharCount* actualStringLength,
                                     UniChar* unicodeString) {
  // Cuts the text to the caller's buffer and reports the cut length, with no terminator. For the
  // two characters \x13 and s, a maxStringLength of 1 gives a count of 1, so a caller needs room
  // for two to tell them from a single character.
  const UniCharCount n = std::min<UniCharCount>(maxStringLength, event->chars.size());
  std::copy_n(event->chars.begin(), n, unicodeString);
  if (actualStringLength) *actualStringLength = n;
}

// ---- dispatch: global queues and signal sources ----

const struct dispatch_source_type_s _dispatch_source_type_signal = {1};
const struct dispatch_source_type_s _dispatch_source_type_proc = {2};
const struct dispatch_source_type_s _dispatch_source_type_read = {3};

dispatch_queue_global_t dispatch_get_global_queue(intptr_t, uintptr_t) { return nullptr; }

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t,
                                         dispatch_queue_t) {
  if (type != DISPATCH_SOURCE_TYPE_SIGNAL) return nullptr;
  auto watch = std::make_unique<SignalWatch>();
  watch->signal = static_cast<int>(handle);
  // Taken before the move, which hands over the ownership but leaves the watch where it is. The
  // signal is not watched until dispatch_resume.
  auto* source = reinterpret_cast<dispatch_source_t>(watch.get());  // an address of its own
  std::lock_guard lock(g_sources_mutex);
  g_sources.emplace_back(source, std::move(watch));
  return source;
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  if (SignalWatch* w = watch_of(source)) w->handler = handler;
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  if (SignalWatch* w = watch_of(object)) w->context = context;
}

// Starts the watching thread; a second call while it runs does nothing. The thread reads handler
// and context without a lock, so both must be set before this call.
void dispatch_resume(dispatch_object_t object) {
  SignalWatch* w = watch_of(object);
  if (w == nullptr || w->thread.joinable()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, w->signal);
  w->fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (::pipe(w->wake) != 0) return;
  w->thread = std::thread([w] {
    while (true) {
      pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(w->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && w->handler) w->handler(w->context);
    }
  });
}

// Wakes the thread through the pipe, waits for it to end and only then closes the descriptors it
// polls. The handler must not call this, as the thread would be joining itself.
void dispatch_source_cancel(dispatch_source_t source) {
  SignalWatch* w = watch_of(source);
  if (w == nullptr || !w->thread.joinable()) return;
  [[maybe_unused]] const ssize_t n = ::write(w->wake[1], "x", 1);
  w->thread.join();
  ::close(w->fd);
  ::close(w->wake[0]);
  ::close(w->wake[1]);
}

// Destroys the watch, so a resumed source has to be cancelled first: destroying a std::thread that
// is still joinable terminates the program.
void dispatch_release(dispatch_object_t object) {
  std::lock_guard lock(g_sources_mutex);
  std::erase_if(g_sources, [object](const auto& s) { return s.first == object; });
}

// ---- dyld ----

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  std::lock_guard lock(g_mutex);
  if (g_executable.empty()) {
    *bufsize = 0;
    return -1;
  }
  // Counts the closing null too. For a path of 4 characters `needed` is 5: a buffer of 4 gets -1
  // with the size set to 5, and a second call with 5 succeeds.
  const auto needed = static_cast<uint32_t>(g_executable.size() + 1);
  if (buf == nullptr || *bufsize < needed) {
    *bufsize = needed;
    return -1;
  }
  std::memcpy(buf, g_executable.c_str(), needed);
  return 0;
}

}  // extern "C"

// ---- the test's side ----

namespace standin {

// Destroys the ports, so listeners must have ended before, and pointers from CGEventTapCreate must
// not be used afterwards. Signal sources are kept in a list of their own and stay.
void reset() {
  std::lock_guard lock(g_mutex);
  g_taps.clear();
  g_refuse_taps = false;
  g_refuse_reenable = false;
  g_executable.clear();
}

void refuse_taps(bool refuse) {
  std::lock_guard lock(g_mutex);
  g_refuse_taps = refuse;
}

void refuse_reenable(bool refuse) {
  std::lock_guard lock(g_mutex);
  g_refuse_reenable = refuse;
}

std::optional<TapRecord> last_tap() {
  std::lock_guard lock(g_mutex);
  if (g_taps.empty()) return std::nullopt;
  return g_taps.back()->record;
}

std::optional<bool> type_key(CGEventType type, CGEventFlags flags, const std::u16string& chars,
                             std::chrono::milliseconds timeout) {
  return on_tap_loop(type, flags, chars, {}, timeout);
}

std::optional<bool> type_key(CGEventType type, CGEventFlags flags, KeyCodes codes, const std::u16string& chars,
                             std::chrono::milliseconds timeout) {
  return on_tap_loop(type, flags, chars, codes, timeout);
}

std::optional<bool> disable_tap(CGEventType why, std::chrono::milliseconds timeout) {
  // The lock ends with this block, before on_tap_loop takes the same mutex again. The callback
  // finds its tap already off and can switch it back on before this function returns.
  if (__CFMachPort* tap = newest_tap()) {
    std::lock_guard lock(g_mutex);
    tap->record.enabled = false;
  }
  return on_tap_loop(why, 0, u"", {}, timeout);
}

bool wait_until_listening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // CFRunLoopRun sets this flag, so a tap that has merely been created does not count; a key
    // typed before this point would give nullopt.
    if (auto t = last_tap(); t && t->on_running_loop) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void set_executable_path(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_executable = path;
}

}  // namespace standin
