/*
 * Queries the sound server synchronously by driving a private main loop on the calling thread.
 * Once the context is ready, three requests go out together, and their callbacks fill a stack-held
 * record while counting down the replies still due. The loop ends when that count reaches zero,
 * the context fails or the deadline passes. Callbacks are dispatched by this thread's own
 * iterations, so the record needs no lock.
 */
#include "audio/pulse/pulse_server_linux.hpp"

#include "audio/pulse/pulse_api_linux.hpp"

#include <chrono>
#include <thread>

namespace orvalin::audio {
namespace {

// How long the sound server may take to answer before the view is given up.
constexpr auto ASK_TIMEOUT = std::chrono::seconds(3);

struct Asking {
  PulseServerView view;
  std::vector<PulseDevice> all_sources;  // monitors included, for the default source's label
  int pending = 0;
};

std::string label_of(const char* description, const char* name) { return description ? description : name; }

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* a = static_cast<Asking*>(user);
  if (info) {
    if (info->default_sink_name) a->view.default_sink = info->default_sink_name;
    if (info->default_source_name) a->view.default_source = info->default_source_name;
  }
  // Lowered even when info is null, so a failed request does not hold up the wait.
  --a->pending;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* a = static_cast<Asking*>(user);
  // Positive at the end of the list and negative on an error; both finish the request.
  if (eol) {
    --a->pending;
    return;
  }
  if (!info || !info->name) return;
  PulseDevice d{info->name, label_of(info->description, info->name)};
  if (info->monitor_of_sink == PA_INVALID_INDEX) a->view.sources.push_back(d);
  a->all_sources.push_back(std::move(d));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* a = static_cast<Asking*>(user);
  if (eol) {
    --a->pending;
    return;
  }
  if (!info || !info->name) return;
  const std::string label = label_of(info->description, info->name);
  // Pushed in step with the monitors, because callers use a sink's index to find its monitor.
  a->view.sinks.push_back({info->name, label});
  a->view.monitors.push_back(
      {info->monitor_source_name ? info->monitor_source_name : std::string(info->name) + ".monitor", label});
}

}  // namespace

PulseServerView ask_pulse_server() {
  Asking a;
  const PulseApi* pa = pulse_api(a.view.error);
  if (pa == nullptr) return std::move(a.view);
  pa_mainloop* loop = pa->mainloop_new();
  pa_context* ctx = loop ? pa->context_new(pa->mainloop_get_api(loop), "Orvalin device list") : nullptr;
  if (!ctx || pa->context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    a.view.error = "the sound server (PulseAudio) does not answer";
  } else {
    const auto deadline = std::chrono::steady_clock::now() + ASK_TIMEOUT;
    bool asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t state = pa->context_get_state(ctx);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        a.view.error = std::string("the sound server refused: ") + pa->strerror(pa->context_errno(ctx));
        break;
      }
      if (state == PA_CONTEXT_READY && !asked) {
        asked = true;
        // Replies arrive only in later iterations, so the count is complete before a callback
        // lowers it; one request that could not be created leaves 2.
        a.pending = 3;
        for (pa_operation* op : {pa->context_get_server_info(ctx, on_server, &a),
                                 pa->context_get_source_info_list(ctx, on_source, &a),
                                 pa->context_get_sink_info_list(ctx, on_sink, &a)}) {
          if (op) pa->operation_unref(op);
          else --a.pending;
        }
      }
      if (asked && a.pending <= 0) break;
      // Does not block, so the deadline is rechecked; it sleeps only when nothing was dispatched.
      if (pa->mainloop_iterate(loop, 0, nullptr) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (asked && a.pending > 0) a.view.error = "the sound server did not list its devices in time";
    pa->context_disconnect(ctx);
  }
  // The context uses the loop's API, so it is released before the loop.
  if (ctx) pa->context_unref(ctx);
  if (loop) pa->mainloop_free(loop);
  // Matched after the loop because the default's name and the source list come in separate
  // replies.
  for (const auto& d : a.all_sources) {
    if (d.name == a.view.default_source) a.view.default_source_label = d.label;
  }
  return std::move(a.view);
}

}  // namespace orvalin::audio
