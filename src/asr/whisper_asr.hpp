// WhisperUtteranceAssembler: the batch recognizer of the recognition mode "whisper".
//
// Sends nothing while the speaker talks. Every 10 ms frame is classified with an energy gate and
// WebRTC's voice activity detector (both must agree on speech); an utterance runs from its first
// speech frame to the end of a 700 ms pause, is wrapped as a WAV file and transcribed in one
// multipart upload to the OpenAI transcription endpoint. A non-blank transcript becomes one final
// `voice_recognition` event on the voice pipeline's message queue.
//
// Two bounds the plain pause rule lacks:
//   - an utterance with fewer than `MIN_SPEECH_FRAMES` speech frames (100 ms of detected speech)
//     is dropped unsent, and so is one with fewer than `SURE_SPEECH_FRAMES` (500 ms) unless at
//     least `MIN_VOICED_FRAMES` of its speech frames carry a pitch: clicks, knocks and coughs are
//     not worth a request, a one-word question ("Yes?", "Why?") is. Measured with espeak-ng
//     one-word questions (16 kHz, as captured): 19 to 32 speech frames at their normal level and
//     13 to 29 at -6 dB, every one with a voiced run; a click gave 1, a knock 5, noise-burst
//     coughs 26 and 35 speech frames but no voiced frame;
//   - an utterance that reaches `MAX_UTT_FRAMES` (30 s) is cut and uploaded on its own, so a
//     speaker who never pauses is still transcribed and the buffer stays bounded (about 1 MB).
//
// Threading: used only from the voice pump on the service's event loop. `feed` returns after the
// frame is handled, which includes the whole upload when the frame ends an utterance; frames wait
// in the capture queue meanwhile, so utterances are transcribed strictly one after another. An
// assembler owned by a shared_ptr stays alive until an upload under way has finished, even when
// its owner lets go of it meanwhile (a mode switch during the upload).
#pragma once
#include "asr/vad.hpp"
#include "asr/recognizer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::net {
class HttpClient;
}

namespace orvalin::asr {

struct WhisperOptions {
  // "https://host[:port]" of the transcription service; empty: the OPENAI_TRANSCRIBE_BASE
  // setting, else the built-in endpoint.
  std::string base_url;
  std::chrono::milliseconds request_timeout{30000};
};

class WhisperUtteranceAssembler : public asr::UtteranceRecognizer,
                                  public std::enable_shared_from_this<WhisperUtteranceAssembler> {
 public:
  static constexpr int VAD_AGGRESSIVE = 2;
  static constexpr int SILENCE_TAIL_MS = 700;
  static constexpr double ENERGY_GATE = 0.001;  // mean square, about -30 dBFS
  static constexpr int MIN_UTT_MS = 100;        // of detected speech
  static constexpr int SURE_UTT_MS = 500;       // of detected speech: sent whether voiced or not
  static constexpr int MAX_UTT_MS = 30000;
  static constexpr int SILENCE_TAIL_FRAMES = SILENCE_TAIL_MS / 10;  // 70
  static constexpr int MIN_SPEECH_FRAMES = MIN_UTT_MS / 10;         // 10
  static constexpr int SURE_SPEECH_FRAMES = SURE_UTT_MS / 10;       // 50
  static constexpr int MIN_VOICED_FRAMES = 5;                       // 50 ms with a pitch
  static constexpr double VOICED_PITCH = 0.6;  // pcm_pitch_strength over the last three frames
  static constexpr int MAX_UTT_FRAMES = MAX_UTT_MS / 10;            // 3000
  static constexpr const char* TRANSCRIBE_PATH = "/v1/audio/transcriptions";
  static constexpr const char* MODEL = "gpt-4o-mini-transcribe";
  static constexpr const char* LANGUAGE = "zh";

  // `api_key`: when absent, the OPENAI_API_KEY setting, else empty (sent as it is).
  WhisperUtteranceAssembler(boost::asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                            std::optional<std::string> api_key = std::nullopt, WhisperOptions options = {});
  ~WhisperUtteranceAssembler() override;

  // One 320-byte PCM frame; other lengths are ignored.
  boost::asio::awaitable<void> feed(std::string pcm) override;

  bool is_speaking() const { return is_speaking_; }
  int buffered_frames() const { return frames_; }
  // Bytes the utterance buffer holds on to (its capacity).
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  boost::asio::awaitable<void> _process_utterance();
  void _reset();
  net::HttpClient& _ensure_client();
  bool is_speech(std::string_view pcm);

  boost::asio::any_io_executor ex_;
  std::string source_;
  asr::MessageQueue& message_queue_;
  std::string api_key_;
  WhisperOptions options_;
  std::string endpoint_refusal_;
  VoiceActivityDetector vad_;
  // The WAV header's 44 bytes, then the utterance's frames: the upload needs no second copy.
  std::string buffer_;
  int frames_ = 0;
  int speech_frames_ = 0;
  int voiced_frames_ = 0;
  std::string recent_;  // the frames before the current one, for the pitch window
  bool is_speaking_ = false;
  int silence_frames_ = 0;
  std::shared_ptr<net::HttpClient> http_client_;
};

}  // namespace orvalin::asr
