// Nova2StreamHandler: the streaming recognizer of the recognition mode "nova2", Deepgram's
// "nova-2" model on listen API v1, set up for Mandarin Chinese with keyword boosts for the
// database terms interviews keep coming back to. Publishes every final, non-blank result. A close
// or error event from the service clears its connected flag at once, so the voice pipeline's
// reconnect check starts it again.
//
// The Deepgram key and endpoint are found by the Deepgram client (DEEPGRAM_API_KEY,
// DEEPGRAM_BASE_URL); the recognizer reads no setting itself. Create with std::make_shared.
#pragma once
#include "asr/deepgram_stream.hpp"

namespace orvalin::asr {

class Nova2StreamHandler : public DeepgramStreamHandler {
 public:
  static constexpr const char* MODEL = "nova-2";

  Nova2StreamHandler(boost::asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                     deepgram::ClientOptions client_options = {});

  static DeepgramProfile nova2_profile();
};

}  // namespace orvalin::asr
