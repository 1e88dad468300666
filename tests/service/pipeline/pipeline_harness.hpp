// The service on loopback against the development answer server, with generated captures in
// place of the devices: what the session and runtime tests start from.
#pragma once
#include "devserver.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvalin::testing {

struct Harness {
  devserver::DevServer dev;
  CaptureCounters counters;
  std::unique_ptr<ServiceFixture> svc;

  using Adjust = std::function<void(audio::CaptureHooks&)>;
  // A microphone (and system audio with `with_system`), changed by `adjust` where a case needs it.
  explicit Harness(const std::string& asr_location, const std::string& mode = "flux", bool with_system = false,
                   const Adjust& adjust = {}) {
    auto hooks = fake_hooks(counters, with_system);
    if (adjust) adjust(hooks);
    std::string error;
    if (!dev.listen("127.0.0.1", 0, error)) throw std::runtime_error(error);
    dev.start_thread();
    service::Settings s;
    s.asr_location = asr_location;
    s.recognition_mode = mode;
    s.server_ws_url = "ws://127.0.0.1:" + std::to_string(dev.port()) + "/ws/client";
    s.server_http_base = "http://127.0.0.1:" + std::to_string(dev.port());
    auto options = test_options(s);
    options.capture_hooks = std::move(hooks);
    svc = std::make_unique<ServiceFixture>(options);
  }
  ~Harness() {
    svc.reset();
    dev.stop();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  int post_status(const std::string& path, const std::string& body = "{}") {
    return http_request(svc->port(), "POST", path, body).status;
  }
  // 10 ms PCM frames (320 bytes) the answer server has received.
  std::size_t pcm_frames() const {
    std::size_t n = 0;
    for (const auto& r : dev.received()) n += r.binary && r.size == 320;
    return n;
  }
};

}  // namespace orvalin::testing
