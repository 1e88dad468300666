// QwenStreamHandler: the streaming recognizer of the recognition mode "qwen", over DashScope's
// realtime WebSocket API.
//
// Frames are queued without waiting (at most 500, 5 s of audio; a full queue drops the frame and
// says so at most once per 5 s) and a sending task batches everything that piled up into one
// `input_audio_buffer.append` event, base64-encoded. The service detects turn ends itself; every
// completed transcription becomes a final `voice_recognition` event. A lost connection clears
// `is_connected`; the voice pipeline's reconnect check calls `start_stream` again, and frames still
// queued go out first on the new connection.
//
// Threading: every operation and both tasks run on the service's event loop. Create instances
// with std::make_shared: the tasks keep their recognizer alive until they end.
#pragma once
#include "asr/send_queue.hpp"
#include "asr/recognizer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::net {
class WsClient;
}

namespace orvalin::asr {

struct QwenOptions {
  std::chrono::milliseconds open_timeout{10000};
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_timeout{10000};
  std::chrono::milliseconds drop_warning_interval{5000};
};

class QwenStreamHandler : public asr::StreamRecognizer, public std::enable_shared_from_this<QwenStreamHandler> {
 public:
  static constexpr const char* DEFAULT_MODEL = "qwen3-asr-flash-realtime-2026-02-10";
  static constexpr std::size_t QUEUE_FRAMES = 500;
  static constexpr std::size_t MAX_MESSAGE_BYTES = 1u << 20;

  // Reads QWEN_ASR_MODEL and QWEN_ASR_BASE; `api_key` when absent: ALIBABA_API_KEY, else empty.
  QwenStreamHandler(boost::asio::any_io_executor ex, std::string source_name, asr::MessageQueue& queue,
                    std::optional<std::string> api_key = std::nullopt, QwenOptions options = {});
  ~QwenStreamHandler() override;

  // False at once without a key; false when the connection or the session set-up fails.
  boost::asio::awaitable<bool> start_stream() override;
  boost::asio::awaitable<void> stop_stream() override;
  boost::asio::awaitable<void> feed_audio(std::string pcm) override;
  bool is_connected() const override { return is_connected_; }

  // "wss://" + base + "/api-ws/v1/realtime?model=" + model ("ws://" when the base names it).
  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }
  std::size_t queued_frames() const { return audio_queue_.size(); }
  // Frames dropped since the last warning.
  std::size_t pending_drop_count() const { return drop_count_; }

 private:
  struct Session;
  boost::asio::awaitable<boost::system::error_code> _send_event(std::shared_ptr<net::WsClient> ws,
                                                               const boost::json::object& event);
  boost::asio::awaitable<void> _sender(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> _listener(std::shared_ptr<Session> s);
  void handle_event(const std::string& text);
  void lose(const std::shared_ptr<Session>& s);
  void retire_session();

  boost::asio::any_io_executor ex_;
  std::string source_;
  asr::MessageQueue& message_queue_;
  std::string api_key_;
  std::string model_;
  std::string base_;
  std::string url_;
  std::string config_error_;
  QwenOptions options_;
  std::shared_ptr<net::WsClient> ws_;
  std::shared_ptr<net::WsClient> opening_;
  bool is_connected_ = false;
  SendQueue audio_queue_;
  std::shared_ptr<Session> session_;
  std::uint64_t epoch_ = 0;  // grows with every stop, so a start that was under way gives up
  std::size_t drop_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_log_;
};

}  // namespace orvalin::asr
