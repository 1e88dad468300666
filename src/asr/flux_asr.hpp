// FluxStreamHandler: the streaming recognizer of the recognition mode "flux", Deepgram's
// turn-based model "flux-general-en" on listen API v2. Publishes one final `voice_recognition`
// event per finished turn ("EndOfTurn"). Only a failed send clears its connected flag; the voice
// pipeline's reconnect check then starts it again.
//
// The Deepgram key and endpoint are found by the Deepgram client (DEEPGRAM_API_KEY,
// DEEPGRAM_BASE_URL); the recognizer reads no setting itself. Create with std::make_shared.
#pragma once
#include "asr/deepgram_stream.hpp"

namespace orvalin::asr {

class FluxStreamHandler : public DeepgramStreamHandler {
 public:
  static constexpr const char* MODEL = "flux-general-en";

  FluxStreamHandler(boost::asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                    deepgram::ClientOptions client_options = {});

  static DeepgramProfile flux_profile();
};

}  // namespace orvalin::asr
