// What the Deepgram recognizers (Flux, Nova-2) share: one live connection, a bounded frame queue
// fed by the voice pump, a sending task that polls the queue every 0.1 s and hands each frame to
// the connection on its own, and the transcript handler that turns finished turns or final results
// into `voice_recognition` events. The two recognizers differ only in their `DeepgramProfile`:
// API version, listen options, log texts, and whether a close or error event from the service
// clears the connected flag (Nova-2) or only a failed send does (Flux).
//
// Threading: every operation and both tasks run on the service's event loop. Create instances
// with std::make_shared: the tasks keep their recognizer alive until they end.
#pragma once
#include "asr/deepgram_client.hpp"
#include "asr/send_queue.hpp"
#include "asr/recognizer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace orvalin::asr {

struct DeepgramProfile {
  std::string mode;        // "flux", "nova2"
  std::string label;       // "Flux", "Nova-2": the name in log lines
  std::string result_tag;  // "FLUX", "NOVA-2": the tag of a recognised sentence
  deepgram::ListenVersion version = deepgram::ListenVersion::v2;
  deepgram::LiveOptions options;
  std::string open_line;       // logged when the connection opens
  bool announce_connecting = false;
  bool lose_on_close_or_error = false;
};

class DeepgramStreamHandler : public asr::StreamRecognizer,
                              public std::enable_shared_from_this<DeepgramStreamHandler> {
 public:
  static constexpr std::size_t QUEUE_FRAMES = 500;
  static constexpr std::chrono::milliseconds SEND_POLL{100};

  ~DeepgramStreamHandler() override;

  // True once the connection is open and both tasks run; false on any failure, with a log line.
  boost::asio::awaitable<bool> start_stream() override;
  // Frames still queued stay queued and go out first after the next `start_stream`.
  boost::asio::awaitable<void> stop_stream() override;
  // Queues one 320-byte frame without waiting; nothing while disconnected; a full queue drops it.
  boost::asio::awaitable<void> feed_audio(std::string pcm) override;
  bool is_connected() const override { return is_connected_; }

  const DeepgramProfile& profile() const { return profile_; }
  std::size_t queued_frames() const { return audio_queue_.size(); }

 protected:
  DeepgramStreamHandler(boost::asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                        DeepgramProfile profile, deepgram::ClientOptions client_options);

 private:
  struct Session;
  boost::asio::awaitable<void> _sender(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> _listener(std::shared_ptr<Session> s);
  void on_message(const deepgram::Message& message);
  void lose(const Session* s);
  void retire_session();
  std::string tagged(const std::string& text) const { return "[" + source_ + "] " + text; }

  boost::asio::any_io_executor ex_;
  std::string source_;
  asr::MessageQueue& message_queue_;
  DeepgramProfile profile_;
  deepgram::ClientOptions client_options_;
  std::shared_ptr<deepgram::Client> client_;
  std::shared_ptr<deepgram::LiveConnection> connection_;
  bool is_connected_ = false;
  SendQueue audio_queue_;
  std::shared_ptr<Session> session_;
  std::uint64_t epoch_ = 0;  // grows with every stop, so a start that was under way gives up
};

}  // namespace orvalin::asr
