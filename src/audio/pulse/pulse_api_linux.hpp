// libpulse, opened the first time the sound server is asked for something rather than when the
// program starts.
//
// Linked in, libpulse brings some twenty libraries with it (libsndfile and its codecs, D-Bus,
// systemd's client library) that every start of the program would map and relocate, although only
// the client's voice pipeline talks to the sound server, and only once the local service answers.
// The screenshot worker and its shot processes never load it. Only the functions the device list
// and the capture call are looked up. Any thread; loaded once.
#pragma once
#include <pulse/pulseaudio.h>

#include <string>

namespace orvalin::audio {

#define ORVALIN_PULSE_FUNCTIONS(X)                                                                                  \
  X(context_connect) X(context_disconnect) X(context_errno) X(context_get_server_info)                              \
  X(context_get_sink_info_list) X(context_get_source_info_by_name) X(context_get_source_info_list)                \
  X(context_get_state) X(context_new) X(context_set_state_callback) X(context_unref) X(frame_size)                \
  X(mainloop_free) X(mainloop_get_api) X(mainloop_iterate) X(mainloop_new) X(mainloop_wakeup) X(operation_unref)  \
  X(stream_connect_record) X(stream_disconnect) X(stream_drop) X(stream_get_device_name)                         \
  X(stream_get_sample_spec) X(stream_get_state) X(stream_new) X(stream_peek) X(stream_readable_size)             \
  X(stream_set_read_callback) X(stream_set_state_callback) X(stream_unref) X(strerror)

// Each member is the libpulse function of the same name with its "pa_" prefix dropped.
struct PulseApi {
#define ORVALIN_PULSE_MEMBER(name) decltype(&::pa_##name) name;
  ORVALIN_PULSE_FUNCTIONS(ORVALIN_PULSE_MEMBER)
#undef ORVALIN_PULSE_MEMBER
};

// The loaded library, or null with `error` saying why (not installed, or lacking a function).
// The answer of the first call is kept.
const PulseApi* pulse_api(std::string& error);

}  // namespace orvalin::audio
