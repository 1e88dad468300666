// What the voice pipeline needs of a desktop recognizer.
//
// Recognizers live on the service's event loop. They put `voice_recognition` events on the
// assistant's message queue; the assistant adds `audio_source` and forwards them to the pages.
#pragma once
#include "asr/modes.hpp"
#include "base/async_tools.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orvalin::asr {

using MessageQueue = AsyncQueue<boost::json::object>;

// A streaming recognizer ("flux", "nova2", "qwen").
class StreamRecognizer {
 public:
  virtual ~StreamRecognizer() = default;
  // Opens the stream; false when it could not start.
  virtual asio::awaitable<bool> start_stream() = 0;
  virtual asio::awaitable<void> stop_stream() = 0;
  // One 320-byte PCM frame.
  virtual asio::awaitable<void> feed_audio(std::string pcm) = 0;
  virtual bool is_connected() const = 0;
};

// The batch recognizer ("whisper"): segments utterances and transcribes each.
class UtteranceRecognizer {
 public:
  virtual ~UtteranceRecognizer() = default;
  virtual asio::awaitable<void> feed(std::string pcm) = 0;
};

// Makes the recognizers of each mode; the voice assistant asks it for a new one on every start.
// A null result means the mode's recognizer is not available in this build.
struct RecognizerFactory {
  std::function<std::shared_ptr<StreamRecognizer>(Mode mode, const std::string& source_name,
                                                  MessageQueue& queue)> make_stream;
  std::function<std::shared_ptr<UtteranceRecognizer>(const std::string& source_name, MessageQueue& queue)>
      make_utterance;
};

}  // namespace orvalin::asr
