// The cost of keeping the history: time to store one event (a recognised sentence; an answer
// piece, which rewrites the growing answer) and the file size of an hour of a busy interview.
//
// The busy hour: a sentence heard every 3 s (1200, ~90 characters each), a question every 30 s
// (120), each answered in 150 pieces of ~10 characters (a 1500-character answer).
#include "service/history_recorder.hpp"
#include "service/history_store.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <chrono>

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace orvalin::service;

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("orvalin-bench-history-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  Scratch() { fs::remove_all(dir); fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

const std::string SENTENCE =
    "So tell me about a time you had to push back on a product decision and how it turned out.";

void open_or_skip(benchmark::State& state, HistoryStore& store, const fs::path& file) {
  std::string error;
  if (!store.open(file, error)) state.SkipWithError(error.c_str());
}

void BM_StoreHeardSentence(benchmark::State& state) {
  Scratch scratch;
  HistoryStore store;
  open_or_skip(state, store, scratch.dir / "history.db");
  HistoryRecorder recorder(store);
  recorder.interview_bound("bench");
  const json::object heard{{"type", "voice_recognition"}, {"text", SENTENCE}, {"final", true}};
  for (auto _ : state) recorder.observe(heard);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreHeardSentence)->Unit(benchmark::kMicrosecond);

void BM_StoreAnswerPiece(benchmark::State& state) {
  Scratch scratch;
  HistoryStore store;
  open_or_skip(state, store, scratch.dir / "history.db");
  HistoryRecorder recorder(store);
  recorder.interview_bound("bench");
  long n = 0;
  for (auto _ : state) {
    // 150 pieces make one answer; then the next starts.
    const std::string id = "a" + std::to_string(n / 150);
    const bool last = n % 150 == 149;
    recorder.observe(json::object{{"type", last ? "answer_done" : "answer_delta"}, {"answer_id", id}, {"delta", "word word "}});
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAnswerPiece)->Unit(benchmark::kMicrosecond);

void BM_BusyHour(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    const fs::path file = scratch.dir / "history.db";
    std::uintmax_t bytes = 0;
    {
      HistoryStore store;
      open_or_skip(state, store, file);
      HistoryRecorder recorder(store);
      recorder.interview_bound("busy-hour");
      for (int s = 0; s < 3600; s += 3) {
        recorder.observe(json::object{{"type", "voice_recognition"}, {"text", SENTENCE}, {"final", true}});
        if (s % 30 == 0) {
          const std::string id = "q" + std::to_string(s);
          recorder.question(SENTENCE, "chatgpt");
          recorder.observe(json::object{{"type", "answer_start"}, {"answer_id", id}, {"question", SENTENCE}});
          for (int p = 0; p < 150; ++p)
            recorder.observe(json::object{{"type", "answer_delta"}, {"answer_id", id}, {"delta", "some text "}});
          recorder.observe(json::object{{"type", "answer_done"}, {"answer_id", id}});
        }
      }
      state.counters["content_MB"] = static_cast<double>(store.used_bytes()) / 1048576.0;
    }
    // Closing the last connection checkpoints the log into the file.
    bytes = fs::file_size(file);
    state.counters["file_MB_per_hour"] = static_cast<double>(bytes) / 1048576.0;
  }
}
BENCHMARK(BM_BusyHour)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
