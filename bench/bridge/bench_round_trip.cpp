// Round trip of a question: a page's POST /api/asr_text through the service and the answer-server
// link to the development answer server, and its answer back to the page over /ws/mobile.
// Counters: median and 90th percentile in milliseconds until the answer's first message
// (answer_start) and until its last (answer_done), over the iterations of one run.
#include "devserver.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace {
using namespace orvalin::testing;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_QuestionRoundTrip(benchmark::State& state) {
  orvalin::devserver::DevServerOptions o;
  o.verbose = false;
  o.answer_delay = std::chrono::milliseconds(0);
  orvalin::devserver::DevServer answers(o);
  std::string error;
  if (!answers.listen("127.0.0.1", 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  answers.start_thread();
  orvalin::service::Settings s;
  s.server_ws_url = "ws://127.0.0.1:" + std::to_string(answers.port()) + "/ws/client";
  ServiceFixture svc(test_options(s));
  if (!eventually([&] { return http_request(svc.port(), "GET", "/health").json().at("server_connected") == true; })) {
    state.SkipWithError("link did not come up");
    return;
  }
  WsPage page(svc.port());
  page.read_json();  // greeting

  std::vector<double> first_ms, done_ms;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "rt-" + std::to_string(++n);
    const auto t0 = Clock::now();
    auto r = http_request(svc.port(), "POST", "/api/asr_text",
                          R"({"text": "How do you handle a conflict?", "client_msg_id": ")" + id + "\"}");
    if (r.status != 200) {
      state.SkipWithError("relay refused");
      break;
    }
    bool done = false;
    while (!done) {
      auto m = page.read_json();
      if (!m) {
        state.SkipWithError("no answer on the page");
        return;
      }
      const auto& obj = m->as_object();
      const auto* cid = obj.if_contains("client_msg_id");
      if (!cid || *cid != id.c_str()) continue;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (obj.at("type") == "answer_start") first_ms.push_back(ms);
      if (obj.at("type") == "answer_done") {
        done_ms.push_back(ms);
        done = true;
      }
    }
    state.SetIterationTime(done_ms.back() / 1000.0);
  }
  state.counters["first_median_ms"] = percentile(first_ms, 0.5);
  state.counters["first_p90_ms"] = percentile(first_ms, 0.9);
  state.counters["done_median_ms"] = percentile(done_ms, 0.5);
  state.counters["done_p90_ms"] = percentile(done_ms, 0.9);
  answers.stop();
}
BENCHMARK(BM_QuestionRoundTrip)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
