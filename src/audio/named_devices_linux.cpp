// Linux: the PulseAudio server's sources and sinks (PipeWire's PulseAudio server answers the
// same). A chosen device is recorded by the helper program, which records any source by name: an
// input directly, an output through its monitor source.
#include "audio/named_devices.hpp"

#include "audio/mac_system_capture.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace orvalin::audio {
namespace {

// How long the sound server may take to answer before the list is given up.
constexpr auto LIST_TIMEOUT = std::chrono::seconds(3);

// Answers collected by the three callbacks below, which get it as their `user` pointer. They run
// inside pa_mainloop_iterate on the thread that called ask_server(), so no lock is needed.
struct Listing {
  NamedDevices out;
  std::string default_sink, default_source;
  std::vector<std::string> monitors;  // monitor source of each output, in `out.outputs` order
  // Requests still unanswered: 3 once they are sent, 0 when the lists are complete.
  int pending = 0;
};

// Called once per request; `info` is null when the request failed, and that still counts as an
// answer, or the loop would wait for the deadline.
void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* l = static_cast<Listing*>(user);
  if (info) {
    if (info->default_sink_name) l->default_sink = info->default_sink_name;
    if (info->default_source_name) l->default_source = info->default_source_name;
  }
  --l->pending;
}

// Called once per source with `eol` 0, then a last time with `eol` non-zero (negative on an error)
// and no source. Only that last call lowers `pending`, however many sources there are.
void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* l = static_cast<Listing*>(user);
  if (eol) {
    --l->pending;
    return;
  }
  if (!info || !info->name || info->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors are outputs
  l->out.inputs.push_back({info->name, info->description ? info->description : info->name, false});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* l = static_cast<Listing*>(user);
  if (eol) {
    --l->pending;
    return;
  }
  if (!info || !info->name) return;
  l->out.outputs.push_back({info->name, info->description ? info->description : info->name, false});
  // Pushed together with the output so that both vectors keep the same indexes. Without a reported
  // monitor name, a sink "hdmi" gets "hdmi.monitor".
  l->monitors.push_back(info->monitor_source_name ? info->monitor_source_name : std::string(info->name) + ".monitor");
}

// Asks the sound server for its devices, waiting at most LIST_TIMEOUT.
Listing ask_server() {
  Listing l;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = loop ? pa_context_new(pa_mainloop_get_api(loop), "Orvalin device list") : nullptr;
  if (!ctx || pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    l.out.error = "the sound server (PulseAudio) does not answer";
  } else {
    const auto deadline = std::chrono::steady_clock::now() + LIST_TIMEOUT;
    bool asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        l.out.error = std::string("the sound server refused: ") + pa_strerror(pa_context_errno(ctx));
        break;
      }
      if (state == PA_CONTEXT_READY && !asked) {
        asked = true;
        // Set before the requests go out; one that could not be created is taken off again below,
        // since its callback will never come.
        l.pending = 3;
        for (pa_operation* op : {pa_context_get_server_info(ctx, on_server, &l),
                                 pa_context_get_source_info_list(ctx, on_source, &l),
                                 pa_context_get_sink_info_list(ctx, on_sink, &l)}) {
          // Gives up only our reference; the request itself goes on and its callback still runs.
          if (op) pa_operation_unref(op);
          else --l.pending;
        }
      }
      if (asked && l.pending <= 0) break;
      // Does not block, so the deadline is checked on each pass; the short sleep keeps an idle
      // wait from spinning.
      if (pa_mainloop_iterate(loop, 0, nullptr) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (asked && l.pending > 0) l.out.error = "the sound server did not list its devices in time";
    pa_context_disconnect(ctx);
  }
  if (ctx) pa_context_unref(ctx);
  if (loop) pa_mainloop_free(loop);
  // Matched only now because the default names and the lists arrive in separate replies.
  for (auto& d : l.out.inputs) d.is_default = d.name == l.default_source;
  for (auto& d : l.out.outputs) d.is_default = d.name == l.default_sink;
  return l;
}

// Mono 16 kHz is the helper's fixed output; `source` is the PulseAudio source to record, `label`
// the text for people.
AudioDeviceConfig helper_cfg(std::string source, std::string label) {
  AudioDeviceConfig cfg;
  cfg.native_mac = true;
  cfg.channels = 1;
  cfg.samplerate = 16000;
  cfg.device_name = std::move(source);
  cfg.name = std::move(label);
  return cfg;
}

}  // namespace

NamedDevices list_named_devices() { return ask_server().out; }

// The helper is checked first, which spares the wait for the sound server when nothing could
// record the device anyway.
std::optional<AudioDeviceConfig> named_microphone_cfg(const std::string& name) {
  if (!helper_path()) return std::nullopt;
  const Listing l = ask_server();
  for (const auto& d : l.out.inputs) {
    if (d.name == name) return helper_cfg(d.name, d.label);
  }
  return std::nullopt;
}

std::optional<AudioDeviceConfig> named_system_audio_cfg(const std::string& name) {
  if (!helper_path()) return std::nullopt;
  const Listing l = ask_server();
  for (std::size_t i = 0; i < l.out.outputs.size(); ++i) {
    // The sink's name is what the caller chose, but the source recorded is the monitor at the same
    // index.
    if (l.out.outputs[i].name == name) return helper_cfg(l.monitors[i], "System Audio (" + l.out.outputs[i].label + ")");
  }
  return std::nullopt;
}

}  // namespace orvalin::audio
