/*
 * Builds the factory that maps a mode to a new recognizer bound to the given executor. The lambdas
 * hold the executor by value, so the factory can outlive this call.
 */
#include "asr/recognizers.hpp"

#include "asr/flux_asr.hpp"
#include "asr/nova2_asr.hpp"
#include "asr/qwen_asr.hpp"
#include "asr/whisper_asr.hpp"

namespace orvalin::asr {

asr::RecognizerFactory default_recognizer_factory(boost::asio::any_io_executor ex) {
  asr::RecognizerFactory f;
  f.make_stream = [ex](Mode mode, const std::string& source_name,
                       asr::MessageQueue& queue) -> std::shared_ptr<asr::StreamRecognizer> {
    switch (mode) {
      case Mode::flux: return std::make_shared<FluxStreamHandler>(ex, source_name, queue);
      case Mode::nova2: return std::make_shared<Nova2StreamHandler>(ex, source_name, queue);
      // No key is passed, so the constructor looks it up in the environment each time a recognizer
      // is made.
      case Mode::qwen: return std::make_shared<QwenStreamHandler>(ex, source_name, queue);
      // `whisper` also ends here, because it is not a streaming recognizer and comes from
      // make_utterance instead.
      default: return nullptr;
    }
  };
  f.make_utterance = [ex](const std::string& source_name,
                          asr::MessageQueue& queue) -> std::shared_ptr<asr::UtteranceRecognizer> {
    return std::make_shared<WhisperUtteranceAssembler>(ex, source_name, queue);
  };
  return f;
}

}  // namespace orvalin::asr
