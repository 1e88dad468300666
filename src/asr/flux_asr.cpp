/*
 * Describes the turn-based recognizer as a Deepgram profile and leaves the streaming itself to
 * DeepgramStreamHandler, adding no state or overrides of its own.
 */
#include "asr/flux_asr.hpp"

#include "audio/capture_types.hpp"

namespace orvalin::asr {

DeepgramProfile FluxStreamHandler::flux_profile() {
  DeepgramProfile p;
  p.mode = "flux";
  p.label = "Flux";
  p.result_tag = "FLUX";
  p.version = deepgram::ListenVersion::v2;
  p.options.model = MODEL;
  p.options.encoding = "linear16";
  p.options.sample_rate = audio::SAMPLE_RATE;
  p.open_line = "🔗 Flux connection opened";
  p.announce_connecting = false;
  p.lose_on_close_or_error = false;
  return p;
}

// flux_profile() is static, so it can be called here, before the base class has been constructed.
FluxStreamHandler::FluxStreamHandler(boost::asio::any_io_executor ex, std::string source_name,
                                     asr::MessageQueue& queue, deepgram::ClientOptions client_options)
    : DeepgramStreamHandler(std::move(ex), std::move(source_name), queue, flux_profile(),
                            std::move(client_options)) {}

}  // namespace orvalin::asr
