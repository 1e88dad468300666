/*
 * Describes the Mandarin recognizer as a Deepgram profile and leaves the streaming itself to
 * DeepgramStreamHandler, adding no state or overrides of its own.
 */
#include "asr/nova2_asr.hpp"

#include "audio/capture_types.hpp"

namespace orvalin::asr {

DeepgramProfile Nova2StreamHandler::nova2_profile() {
  DeepgramProfile p;
  p.mode = "nova2";
  p.label = "Nova-2";
  p.result_tag = "NOVA-2";
  p.version = deepgram::ListenVersion::v1;
  p.options.model = MODEL;
  // Raw PCM has no header to announce its format, so encoding and rate must match what the capture
  // side delivers.
  p.options.encoding = "linear16";
  p.options.sample_rate = audio::SAMPLE_RATE;
  p.options.smart_format = true;
  p.options.language = "zh-CN";
  // Each entry is a term and its boost after the colon, so "redis:7" is favoured more strongly
  // than "sql:3".
  p.options.keywords = {"mysql:6", "sql:3", "tidb:7", "redis:7", "mangoDB:4", "InnoDB:4", "rewrite:4"};
  p.open_line = "✅ Nova-2 connection opened";
  p.announce_connecting = true;
  p.lose_on_close_or_error = true;
  return p;
}

Nova2StreamHandler::Nova2StreamHandler(boost::asio::any_io_executor ex, std::string source_name,
                                       asr::MessageQueue& queue, deepgram::ClientOptions client_options)
    : DeepgramStreamHandler(std::move(ex), std::move(source_name), queue, nova2_profile(),
                            std::move(client_options)) {}

}  // namespace orvalin::asr
