/*
 * Records a Windows endpoint on a detached thread and lists or probes endpoints for the device
 * search. `open_stream` does the shared setup: it finds the endpoint, reads its mix format and
 * initialises a client, which `probe_wasapi` then drops and the capture thread starts. In that
 * thread `run` holds COM and the default-device watch, `record` opens one stream after another,
 * and `capture` drains packets into a `PacketFramer` until it has a reason to leave. State used by
 * both the owner and the thread lives in `Shared`, which the thread co-owns.
 */
#include "audio/wasapi/wasapi_capture_win.hpp"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio/wasapi/packet_framer.hpp"
#include "audio/wasapi/wave_format.hpp"
#include "base/log.hpp"
#include "platform/threads.hpp"
#include "platform/win_text.hpp"

namespace orvalin::audio {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The shared-mode buffer: long enough that a capture thread held up for a while loses nothing.
constexpr REFERENCE_TIME BUFFER_DURATION = 2'000'000;  // 200 ms, in 100 ns units
// The longest single wait of the capture loop. It sets the polling interval of a stream without an
// event, and bounds how long `idle` goes uncalled while no packets come.
constexpr DWORD WAIT_MS = 10;
constexpr auto DEFAULT_CHECK = 500ms;  // where the system sends no notification of a new default
// Waited on the wake event, so a stop or a new default cuts the pause short.
constexpr auto REOPEN_PAUSE = 500ms;

// PKEY_Device_FriendlyName, spelled out so that no GUID library is needed.
constexpr PROPERTYKEY FRIENDLY_NAME = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

// Owns one COM reference and releases it on destruction. Copying is deleted because a copy without
// its own AddRef would lead to a second Release of the same reference.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  // For calls that return an interface through an out pointer. Releasing the old one first lets
  // the same variable be filled again, as the second attempt in `open_stream` does, without
  // leaking a reference.
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Must be declared before the COM pointers of its scope: destruction runs in reverse, so they are
// released while COM is still initialised. S_FALSE (already initialised on this thread) counts as
// success and needs its CoUninitialize too, while a failed call must not be balanced.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// Known codes get a plain phrase with the code behind it, so 0x88890004 reads "the device is gone
// (unplugged or switched off) (0x88890004)". Other codes go to the platform's own error text.
std::string hresult_text(HRESULT hr) {
  const char* what = nullptr;
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED: what = "the device is gone (unplugged or switched off)"; break;
    case AUDCLNT_E_SERVICE_NOT_RUNNING: what = "the Windows audio service is not running"; break;
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: what = "this system cannot record an output (no loopback capture)"; break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT: what = "the device refuses its own mix format"; break;
    case AUDCLNT_E_DEVICE_IN_USE: what = "another program holds the device exclusively"; break;
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED: what = "the audio service could not open the device"; break;
    case E_NOTIMPL: what = "not implemented by this system"; break;
    case E_INVALIDARG: what = "refused by this system (invalid argument)"; break;
    case E_ACCESSDENIED: what = "access denied (microphone privacy settings?)"; break;
    case HRESULT_FROM_WIN32(ERROR_NOT_FOUND): what = "no such device"; break;
    default: break;
  }
  // "0x", eight digits and the terminator take 11 bytes.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  if (what) return std::string(what) + " (" + code + ")";
  return platform::error_text("the audio call", static_cast<unsigned long>(hr));
}

// Separates the loss of one device, after which `record` can go on with the default endpoint, from
// errors that would end the capture.
bool device_gone(HRESULT hr) {
  return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || hr == E_NOTFOUND;
}

// Empty when the id cannot be read. The system allocates the string, so it is freed here once the
// narrow copy is made.
std::string endpoint_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::string out = platform::narrow(id);
  CoTaskMemFree(id);
  return out;
}

std::string friendly_name(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return {};
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string out;
  // The type tag is checked before the union is read: the property may be missing or of another
  // type, and then the name stays empty. The text is copied out before PropVariantClear frees it.
  if (SUCCEEDED(store->GetValue(FRIENDLY_NAME, &value)) && value.vt == VT_LPWSTR && value.pwszVal) {
    out = platform::narrow(value.pwszVal);
  }
  PropVariantClear(&value);
  return out;
}

HRESULT make_enumerator(ComPtr<IMMDeviceEnumerator>& out) {
  return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                          reinterpret_cast<void**>(out.put()));
}

// The endpoint: `id`, or the default one of the flow.
HRESULT find_endpoint(IMMDeviceEnumerator* e, const std::optional<std::string>& id, bool render,
                      ComPtr<IMMDevice>& out) {
  // The console role is used wherever a default is asked for; `DefaultWatch` listens for the same
  // role, so a notification and this lookup mean the same endpoint.
  if (!id) return e->GetDefaultAudioEndpoint(render ? eRender : eCapture, eConsole, out.put());
  HRESULT hr = e->GetDevice(platform::widen(*id).c_str(), out.put());
  if (FAILED(hr)) return hr;
  // GetDevice also finds endpoints that are disabled or unplugged. Reporting those as invalidated
  // makes `device_gone` true, so callers treat them like a device that has vanished. If the state
  // itself cannot be read, the endpoint is kept.
  DWORD state = 0;
  if (SUCCEEDED(out->GetState(&state)) && state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

// An initialised, not yet started client on one endpoint.
struct OpenStream {
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  HANDLE event = nullptr;  // null: polled
  std::string id;
  std::string name;
  MixFormat format;
  OpenStream() = default;
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  // The body runs before the members are destroyed, so without these resets the event would be
  // closed while the client could still signal it. The capture service goes first because it came
  // from the client.
  ~OpenStream() {
    capture.reset();
    client.reset();
    if (event) CloseHandle(event);
  }
};

// Opens the endpoint `id` (default: null) and sets up a shared-mode stream; false with `why`.
// `hr_out` keeps the failing call's code, so callers can tell a device that went away.
bool open_stream(IMMDeviceEnumerator* e, const std::optional<std::string>& id, bool loopback, OpenStream& s,
                 std::string& why, HRESULT& hr_out) {
  const char* what = loopback ? "output" : "input";
  HRESULT hr = find_endpoint(e, id, /*render=*/loopback, s.device);
  if (FAILED(hr)) {
    hr_out = hr;
    why = std::string(id ? "the chosen " : "there is no default ") + what + (id ? " cannot be found: " : ": ") +
          hresult_text(hr);
    return false;
  }
  s.id = endpoint_id(s.device.p);
  s.name = friendly_name(s.device.p);
  // Falls back to the id, so that messages still name the device when it has no readable name.
  const std::string label = "“" + (s.name.empty() ? s.id : s.name) + "”";

  WAVEFORMATEX* mix = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Event-driven first; where the system will not signal a loopback stream, polled.
    const bool events = attempt == 0;
    // Each attempt activates a new client: one that was initialised before SetEventHandle failed
    // cannot be initialised a second time.
    hr = s.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(s.client.put()));
    if (FAILED(hr)) break;
    // Read once and kept for both attempts, as Initialize needs the same structure again; it is
    // freed after the loop, or here when parsing fails.
    if (!mix) {
      hr = s.client->GetMixFormat(&mix);
      if (FAILED(hr)) break;
      std::string error;
      // The span covers the base structure and the `cbSize` extension bytes behind it, where an
      // extensible format keeps its details.
      const auto format = parse_wave_format(
          std::span(reinterpret_cast<const std::byte*>(mix), sizeof(WAVEFORMATEX) + mix->cbSize), error);
      if (!format) {
        CoTaskMemFree(mix);
        hr_out = E_FAIL;
        why = "the mix format of " + label + " cannot be read: " + error;
        return false;
      }
      s.format = *format;
    }
    DWORD flags = (loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0) | (events ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : 0);
    // The period is 0, as shared mode requires; the engine sets its own pace.
    hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, BUFFER_DURATION, 0, mix, nullptr);
    if (SUCCEEDED(hr) && events) {
      // Auto-reset: one wait consumes the signal. The handle has to be set before Start, or
      // starting an event-driven stream fails.
      s.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      hr = s.event ? s.client->SetEventHandle(s.event) : HRESULT_FROM_WIN32(GetLastError());
    }
    if (SUCCEEDED(hr)) break;
    // Clearing the handle matters beyond the cleanup: a null `event` is how `capture` knows to
    // poll, and it keeps the destructor from closing the handle twice.
    if (s.event) CloseHandle(s.event);
    s.event = nullptr;
    s.client.reset();
    // Polling cannot help when the device or the service itself is gone, so the second attempt is
    // skipped and this code is reported.
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING) break;
  }
  if (mix) CoTaskMemFree(mix);
  if (SUCCEEDED(hr) && s.client) {
    hr = s.client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(s.capture.put()));
  }
  if (FAILED(hr) || !s.client) {
    // `hr_out` must never report success next to a false return, hence E_FAIL as the fallback.
    hr_out = FAILED(hr) ? hr : E_FAIL;
    why = std::string(loopback ? "recording what " + label + " plays (WASAPI loopback) failed: "
                               : "recording " + label + " failed: ") +
          hresult_text(hr_out);
    return false;
  }
  hr_out = S_OK;
  return true;
}

// Tells the capture thread that the default output (or input) changed.
class DefaultWatch final : public IMMNotificationClient {
 public:
  // Keeps a reference to the flag and a handle it does not own; both belong to `Shared`, which
  // outlives the watch because `run` is executing on it.
  DefaultWatch(bool render, std::atomic<bool>& changed, HANDLE wake) : render_(render), changed_(changed), wake_(wake) {}

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the capture thread's stack
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      // A caller that obtains the interface owns a reference to it, so the count goes up before
      // returning.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == (render_ ? eRender : eCapture) && role == eConsole) {
      // Flag first, then the event: the thread that wakes must already find the flag set. The
      // callback runs on a system thread, so it does nothing more, and the reopening happens on
      // the capture thread.
      changed_ = true;
      SetEvent(wake_);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  bool render_;
  std::atomic<bool>& changed_;
  HANDLE wake_;
  std::atomic<ULONG> refs_{1};
};

class WasapiCapture final : public CaptureSource {
 public:
  WasapiCapture(std::string name, const AudioDeviceConfig& cfg, FrameQueue& q)
      : shared_(std::make_shared<Shared>(std::move(name), cfg, q)) {}
  ~WasapiCapture() override { stop(); }
  WasapiCapture(const WasapiCapture&) = delete;
  WasapiCapture& operator=(const WasapiCapture&) = delete;

  void start() override {
    if (started_) return;
    started_ = true;
    // The lambda holds its own share of `Shared`, so the detached thread can finish its cleanup
    // after the `WasapiCapture` is destroyed. `started_` stays set, so a stopped object cannot be
    // started again.
    std::thread([s = shared_] { s->run(); }).detach();
  }
  void stop() override {
    // The flag is set before the event, which is auto-reset: a thread woken earlier could use up
    // the signal, find no stop and wait again. After that only a delivery under way is awaited,
    // not the end of the thread.
    shared_->stop_flag = true;
    SetEvent(shared_->wake);
    // The delivery under way is then this thread's own and holds `in_flight` above zero; waiting
    // for it to drain would never end.
    if (t_delivering == shared_.get()) return;  // called from inside a push
    while (shared_->in_flight.load() != 0) std::this_thread::yield();
  }
  const std::string& source_name() const override { return shared_->name; }
  std::optional<std::string> failure() const override {
    // The text is copied out under the lock, since the capture thread may write it at the same
    // moment.
    std::lock_guard lock(shared_->mutex);
    return shared_->why;
  }
  std::optional<std::string> notice() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->notice;
  }
  bool finished() const override { return shared_->finished.load(); }

  struct Shared {
    Shared(std::string n, const AudioDeviceConfig& c, FrameQueue& q)
        : name(std::move(n)), id(c.device_name), chosen_name(c.name), loopback(c.loopback), out_q(&q),
          wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Shared() {
      if (wake) CloseHandle(wake);
    }

    const std::string name;
    std::optional<std::string> id;  // null: the default endpoint, followed
    const std::optional<std::string> chosen_name;
    const bool loopback;
    // Not owned: the queue must live until stop() has returned, as the thread may push to it up to
    // then.
    FrameQueue* const out_q;
    const HANDLE wake;
    std::atomic<bool> stop_flag{false};
    std::atomic<int> in_flight{0};
    std::atomic<bool> finished{false};
    // Set by `DefaultWatch` and taken back by `capture` with an exchange. Several changes before
    // the next look cause a single reopen.
    std::atomic<bool> default_changed{false};
    mutable std::mutex mutex;  // guards `why` and `notice`
    std::optional<std::string> why;
    std::optional<std::string> notice;

    void run();
    void record(IMMDeviceEnumerator* e);
    // How one stream ended: `reopen` and `gone` send `record` round to open another, `failed` ends
    // the recording with its error text, and `stopped` follows the stop flag.
    enum class Leave { stopped, reopen, gone, failed };
    Leave capture(OpenStream& s, PacketFramer& framer, IMMDeviceEnumerator* e, std::string& error);
    void fail(const std::string& what) {
      log::error("[" + name + "] Recording failed: " + what);
      std::lock_guard lock(mutex);
      // The first reason is kept; a later one would hide the cause.
      if (!why) why = what;
    }
    void leave_chosen(const std::string& what) {
      // Built before `id` is cleared, because the id stands in for a missing name.
      const std::string text = std::string("The chosen ") + (loopback ? "output" : "input") + " “" +
                               chosen_name.value_or(id.value_or("")) + "” " + what + ", so the default " +
                               (loopback ? "output" : "input") + " is recorded.";
      log::warning("⚠️ [" + name + "] " + text);
      std::lock_guard lock(mutex);
      notice = text;
      // From here on the capture follows the default: `record` reads `id` afresh for each stream.
      // The chosen device is not taken up again if it returns.
      id.reset();
    }
  };

 private:
  // The `Shared` whose delivery is running on this thread, null otherwise. Being per thread, it
  // tells stop() whether it was called from within that delivery.
  static thread_local const Shared* t_delivering;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

thread_local const WasapiCapture::Shared* WasapiCapture::t_delivering = nullptr;

void WasapiCapture::Shared::run() {
  platform::set_thread_name(name);
  {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    // RPC_E_CHANGED_MODE means that COM is already initialised here with another threading model;
    // it is usable, so the work goes on.
    const HRESULT hr = FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE ? com.hr : make_enumerator(enumerator);
    if (FAILED(hr)) {
      fail("the Windows audio service cannot be reached: " + hresult_text(hr));
    } else {
      DefaultWatch watch(loopback, default_changed, wake);
      const bool watching = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(&watch));
      record(enumerator.p);
      // Has to come before `watch` leaves its scope: the system holds a plain pointer to this
      // stack object and would otherwise call into a dead one.
      if (watching) enumerator->UnregisterEndpointNotificationCallback(&watch);
    }
  }
  // Set after the inner scope has closed, so whoever sees it knows that the COM objects are
  // released. It is reached on both the normal and the failing path.
  finished = true;
}

void WasapiCapture::Shared::record(IMMDeviceEnumerator* e) {
  bool first = true;
  bool reported = false;  // a reopen that keeps failing is logged once
  while (!stop_flag) {
    OpenStream s;
    std::string error;
    HRESULT hr = S_OK;
    std::optional<std::string> want;
    {
      // Copied, so that the lock is not held during the slow endpoint calls and `want` still tells
      // below whether this stream was a chosen one.
      std::lock_guard lock(mutex);
      want = id;
    }
    if (!open_stream(e, want, loopback, s, error, hr)) {
      if (want && device_gone(hr)) {
        leave_chosen("is gone (unplugged or switched off)");
        // `id` is now empty, so the next round opens the default at once. This also covers a
        // chosen device that is already missing at the start.
        continue;
      }
      // Until one stream has opened, an error is final and shown to the user. Afterwards it may be
      // passing, as when a device is being swapped, so the loop keeps trying.
      if (first) return fail(error);
      if (!reported) log::warning("[" + name + "] " + error + "; trying again");
      reported = true;
      WaitForSingleObject(wake, static_cast<DWORD>(REOPEN_PAUSE.count()));
      continue;
    }
    first = false;
    reported = false;
    // A new framer for each stream: the next endpoint may have another rate or channel count, and
    // its device positions do not continue the old ones.
    PacketFramer framer(s.format, name, *out_q, clock::now());
    log::info("[" + name + "] Audio capture started (sr=" + std::to_string(s.format.rate) +
              ", ch=" + std::to_string(s.format.channels) + ", " + describe(s.format) + ", " +
              (loopback ? "loopback of “" : "endpoint “") + s.name + "”" + (s.event ? "" : ", polled") + ")");
    hr = s.client->Start();
    if (FAILED(hr)) return fail("starting the stream on “" + s.name + "” failed: " + hresult_text(hr));
    const Leave leave = capture(s, framer, e, error);
    // Runs for each way out of `capture`, before `s` is destroyed and releases the client.
    s.client->Stop();
    if (leave == Leave::failed) return fail(error);
    if (leave == Leave::gone) {
      if (want) leave_chosen("is gone (unplugged or switched off)");
      else log::info("[" + name + "] “" + s.name + "” is gone; recording the new default");
    }
    if (leave == Leave::reopen) log::info("[" + name + "] The default " + (loopback ? "output" : "input") + " changed");
  }
}

WasapiCapture::Shared::Leave WasapiCapture::Shared::capture(OpenStream& s, PacketFramer& framer, IMMDeviceEnumerator* e,
                                                           std::string& error) {
  bool following;
  {
    std::lock_guard lock(mutex);
    // Settled once per stream: `id` only changes in `leave_chosen`, which `record` calls between
    // streams.
    following = !id;
  }
  auto last_check = clock::now();
  const HANDLE handles[2] = {wake, s.event};
  // The engine's silent and discontinuity flags; the device position of each packet's first frame.
  while (!stop_flag) {
    // The result is not looked at: whether woken by a stop, a packet or the timeout, the loop
    // checks its flags and then drains what is there. The second handle is null for a polled
    // stream, which therefore waits on `wake` alone.
    if (s.event) WaitForMultipleObjects(2, handles, FALSE, WAIT_MS);
    else WaitForSingleObject(wake, WAIT_MS);
    if (stop_flag) break;
    const auto now = clock::now();
    // A notification reopens even when the default's id stays: a sound server's own default
    // endpoint (Wine's "PulseAudio Output") keeps its id while the device behind it changes.
    if (following && default_changed.exchange(false)) return Leave::reopen;
    if (now - last_check >= DEFAULT_CHECK) {
      last_check = now;
      // Serves both checks: the current default when following, or the chosen endpoint looked up
      // again by the id of the open stream.
      ComPtr<IMMDevice> current;
      if (following) {
        if (SUCCEEDED(e->GetDefaultAudioEndpoint(loopback ? eRender : eCapture, eConsole, current.put())) &&
            endpoint_id(current.p) != s.id) {
          return Leave::reopen;
        }
      } else if (device_gone(find_endpoint(e, s.id, loopback, current))) {
        // Not every system fails the stream of a device that went away; some just stop its packets.
        return Leave::gone;
      }
    }
    // Whether this pass delivered or discarded a packet; only a pass without one may call for idle
    // silence.
    bool got = false;
    // Drains the packets that are waiting, as one wake-up may stand for several after the thread
    // was held up.
    for (;;) {
      UINT32 waiting = 0;
      HRESULT hr = s.capture->GetNextPacketSize(&waiting);
      if (SUCCEEDED(hr) && waiting == 0) break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0;
      // The position counts frames from the start of the stream, which lets the framer measure a
      // loss exactly. The timestamp is not requested.
      if (SUCCEEDED(hr)) hr = s.capture->GetBuffer(&data, &frames, &flags, &position, nullptr);
      // A success code, so FAILED would not catch it; there is no buffer to read or release.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
      if (FAILED(hr)) {
        if (device_gone(hr)) return Leave::gone;
        error = "reading from “" + s.name + "” failed: " + hresult_text(hr);
        return Leave::failed;
      }
      // Counted before the flag is read: stop() sets the flag, then waits for the count to drain.
      in_flight.fetch_add(1);
      if (!stop_flag) {
        // Marks the delivery for stop(), and is cleared again before the count drops.
        t_delivering = this;
        // An exception must not leave the loop here: it would skip the countdown that stop() waits
        // for and end the process from the thread.
        try {
          const PacketFlags pf{(flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0,
                               (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0};
          if (framer.packet(reinterpret_cast<const std::byte*>(data), frames, pf, position, clock::now())) {
            log::warning("[" + name + "] Capture gap: the audio engine lost frames before this packet");
          }
        } catch (...) {
          // Out of memory: this packet is lost.
        }
        t_delivering = nullptr;
      }
      in_flight.fetch_sub(1);
      // Each buffer obtained must be returned before the next GetBuffer, so this runs even when
      // the packet was skipped by a stop or lost to an exception. `data` is invalid afterwards.
      s.capture->ReleaseBuffer(frames);
      got = true;
    }
    if (!got) {
      // Idle silence is pushed to the same queue, so it needs the same count, flag check and
      // marker as a packet.
      in_flight.fetch_add(1);
      if (!stop_flag) {
        t_delivering = this;
        try {
          framer.idle(clock::now());
        } catch (...) {
        }
        t_delivering = nullptr;
      }
      in_flight.fetch_sub(1);
    }
  }
  return Leave::stopped;
}

}  // namespace

WasapiEndpoints list_wasapi_endpoints() {
  WasapiEndpoints out;
  ComScope com;
  ComPtr<IMMDeviceEnumerator> e;
  if (HRESULT hr = make_enumerator(e); FAILED(hr)) {
    out.error = "the Windows audio service cannot be reached: " + hresult_text(hr);
    return out;
  }
  // Outputs first, then inputs. If one direction cannot be listed, the error is noted and the
  // other is still tried.
  for (const bool render : {true, false}) {
    std::string default_id;
    {
      ComPtr<IMMDevice> d;
      // Without a default the id stays empty and no endpoint of this direction is marked.
      if (SUCCEEDED(e->GetDefaultAudioEndpoint(render ? eRender : eCapture, eConsole, d.put()))) default_id = endpoint_id(d.p);
    }
    ComPtr<IMMDeviceCollection> all;
    if (HRESULT hr = e->EnumAudioEndpoints(render ? eRender : eCapture, DEVICE_STATE_ACTIVE, all.put()); FAILED(hr)) {
      out.error = std::string("listing the ") + (render ? "outputs" : "inputs") + " failed: " + hresult_text(hr);
      continue;
    }
    UINT count = 0;
    all->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> d;
      if (FAILED(all->Item(i, d.put()))) continue;
      WasapiEndpoint ep{endpoint_id(d.p), friendly_name(d.p), false};
      // The empty test keeps an endpoint with an unreadable id from matching a default that was
      // not found.
      ep.is_default = !ep.id.empty() && ep.id == default_id;
      if (ep.name.empty()) ep.name = ep.id;
      (render ? out.outputs : out.inputs).push_back(std::move(ep));
    }
  }
  return out;
}

// A null `id` selects the default endpoint and has it followed; `name` serves only for messages in
// this capture.
AudioDeviceConfig wasapi_cfg(std::optional<std::string> id, std::optional<std::string> name, bool loopback) {
  AudioDeviceConfig cfg;
  cfg.wasapi = true;
  cfg.loopback = loopback;
  cfg.device_name = std::move(id);
  cfg.name = std::move(name);
  cfg.hostapi = "WASAPI";
  return cfg;
}

// Goes through the same `open_stream` as the real capture, so it meets the same errors, including
// a refused loopback. `cfg` is written only on success, and the stream is released on return
// without having been started.
std::optional<std::string> probe_wasapi(AudioDeviceConfig& cfg) {
  ComScope com;
  ComPtr<IMMDeviceEnumerator> e;
  if (HRESULT hr = make_enumerator(e); FAILED(hr)) return "the Windows audio service cannot be reached: " + hresult_text(hr);
  OpenStream s;
  std::string why;
  HRESULT hr = S_OK;
  if (!open_stream(e.p, cfg.device_name, cfg.loopback, s, why, hr)) return why;
  cfg.channels = s.format.channels;
  cfg.samplerate = s.format.rate;
  return std::nullopt;
}

// Nothing is opened until start() is called. The settings are copied out of `cfg`, but the queue
// is kept by pointer.
std::unique_ptr<CaptureSource> make_wasapi_capture(const std::string& name, const AudioDeviceConfig& cfg,
                                                   FrameQueue& queue) {
  return std::make_unique<WasapiCapture>(name, cfg, queue);
}

}  // namespace orvalin::audio
