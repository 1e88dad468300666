// Linux: one blocking look at the sound server (PulseAudio, or PipeWire's PulseAudio server): its
// sources, its sinks and its defaults. Device choice, system-audio selection and the default
// microphone all start from it.
#pragma once
#include <string>
#include <vector>

namespace orvalin::audio {

struct PulseDevice {
  std::string name;   // the server's name for it (stable across restarts)
  std::string label;  // its description, for people
};

struct PulseServerView {
  std::vector<PulseDevice> sources;   // capture sources other than monitors
  std::vector<PulseDevice> sinks;     // outputs
  std::vector<PulseDevice> monitors;  // the monitor source of each sink, in `sinks` order
  std::string default_source;         // may name a monitor
  std::string default_source_label;   // its description, monitors included
  std::string default_sink;
  std::string error;                  // why the view is empty or short, when it is
};

// Asks the server, waiting at most 3 s; never throws.
PulseServerView ask_pulse_server();

}  // namespace orvalin::audio
