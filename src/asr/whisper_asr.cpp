#include "asr/whisper_asr.hpp"
#include "base/names.hpp"
#include "asr/transcript.hpp"

#include "audio/capture_types.hpp"
#include "asr/endpoints.hpp"
#include "asr/transcript_text.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/wav.hpp"
#include "net/http_client.hpp"
#include "net/multipart_encode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <stdexcept>

namespace orvalin::asr {

namespace {
// The upload's own deadline passed; the client it used was cancelled and is not used again.
struct RequestTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// One request with a deadline over all of it (connection, upload and reply), raced against a
// timer. Whichever ends first cancels the other; the caller's own cancellation (the voice pump
// being stopped) reaches both at once. A request cut short by either closes the client's
// connections, so it cannot slip into a retry either.
asio::awaitable<net::HttpReply> request_within(std::shared_ptr<net::HttpClient> client, net::Request req,
                                               std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  auto [order, failure, reply, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, client->request(std::move(req)), asio::deferred), deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    client->cancel();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(reply);
  }
  client->cancel();
  const auto ms = limit.count();
  throw RequestTimedOut("request timed out after " +
                        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}
}  // namespace

WhisperUtteranceAssembler::WhisperUtteranceAssembler(asio::any_io_executor ex, std::string source_name,
                                                     asr::MessageQueue& queue, std::optional<std::string> api_key,
                                                     WhisperOptions options)
    : ex_(std::move(ex)),
      source_(std::move(source_name)),
      message_queue_(queue),
      api_key_(api_key ? std::move(*api_key) : env::get_or("OPENAI_API_KEY", "")),
      options_(std::move(options)),
      vad_(VAD_AGGRESSIVE) {
  if (options_.base_url.empty()) {
    options_.base_url = env::get_or("OPENAI_TRANSCRIBE_BASE", OPENAI_TRANSCRIBE_DEFAULT_BASE);
  }
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  if (auto why = endpoint_refusal(options_.base_url, "https", "http"); !why.empty()) {
    endpoint_refusal_ = "transcription endpoint " + options_.base_url + " refused: " + why;
  }
  buffer_.reserve(wav::HEADER_BYTES + static_cast<std::size_t>(MAX_UTT_FRAMES) * audio::FRAME_PCM_BYTES);
  _reset();
}

WhisperUtteranceAssembler::~WhisperUtteranceAssembler() = default;

bool WhisperUtteranceAssembler::is_speech(std::string_view pcm) {
  // Every frame goes through the detector, whatever its level: the detector's state follows the
  // stream frame by frame.
  const bool voiced = vad_.classify_pcm(pcm) == VoiceActivityDetector::Verdict::speech;
  return pcm_energy(pcm) > ENERGY_GATE && voiced;
}

asio::awaitable<void> WhisperUtteranceAssembler::feed(std::string pcm) {
  if (pcm.size() != audio::FRAME_PCM_BYTES) co_return;
  const bool speech = is_speech(pcm);
  // The pitch window: the two frames before this one and this one (30 ms, two periods at 80 Hz).
  // Looked at only until the utterance has shown enough voicing.
  const bool voiced = speech && voiced_frames_ < MIN_VOICED_FRAMES && recent_.size() == 2 * audio::FRAME_PCM_BYTES &&
                      pcm_pitch_strength(recent_ + pcm) >= VOICED_PITCH;
  if (recent_.size() == 2 * audio::FRAME_PCM_BYTES) recent_.erase(0, audio::FRAME_PCM_BYTES);
  recent_ += pcm;
  if (!is_speaking_) {
    if (!speech) co_return;  // nothing before an utterance's first speech frame is kept
    is_speaking_ = true;
  }
  buffer_ += pcm;
  ++frames_;
  if (voiced) ++voiced_frames_;
  if (speech) {
    ++speech_frames_;
    silence_frames_ = 0;
  } else {
    ++silence_frames_;
  }
  if (silence_frames_ >= SILENCE_TAIL_FRAMES || frames_ >= MAX_UTT_FRAMES) {
    // The utterance is over whatever happens to its upload (even a cancelled one).
    struct Reset {
      WhisperUtteranceAssembler& a;
      ~Reset() { a._reset(); }
    };
    const auto keep_alive = weak_from_this().lock();
    Reset reset{*this};
    const bool worth_sending = speech_frames_ >= SURE_SPEECH_FRAMES ||
                               (speech_frames_ >= MIN_SPEECH_FRAMES && voiced_frames_ >= MIN_VOICED_FRAMES);
    if (worth_sending) co_await _process_utterance();
  }
}

void WhisperUtteranceAssembler::_reset() {
  buffer_.assign(wav::HEADER_BYTES, '\0');
  frames_ = 0;
  speech_frames_ = 0;
  voiced_frames_ = 0;
  is_speaking_ = false;
  silence_frames_ = 0;
}

net::HttpClient& WhisperUtteranceAssembler::_ensure_client() {
  // A client exists from the first utterance on; only a timed-out upload (which cancels it) makes
  // a new one necessary.
  if (!http_client_) {
    // HTTP/1.1 with one kept-alive connection: uploads run one at a time, so the client never
    // holds more than one, and a sentence never pays for a fresh TLS handshake.
    net::HttpTimeouts t;
    t.connect = t.send = t.read = std::chrono::milliseconds(60000);
    http_client_ = std::make_shared<net::HttpClient>(ex_, options_.base_url, t);
  }
  return *http_client_;
}

asio::awaitable<void> WhisperUtteranceAssembler::_process_utterance() {
  try {
    const std::size_t pcm_bytes = buffer_.size() - wav::HEADER_BYTES;
    log::info("[" + source_ + "] utterance " + std::to_string(pcm_bytes / 2) + " samples → Whisper API");
    if (!endpoint_refusal_.empty()) throw std::runtime_error(endpoint_refusal_);
    buffer_.replace(0, wav::HEADER_BYTES, wav::pcm16_header(pcm_bytes, audio::SAMPLE_RATE));

    net::MultipartBody form = net::encode_multipart({{"model", MODEL}, {"language", LANGUAGE}},
                                                    {{"file", "audio.wav", "audio/wav", buffer_}});
    net::Request req{http::verb::post, TRANSCRIBE_PATH, 11};
    req.set(http::field::authorization, "Bearer " + api_key_);
    req.set(http::field::content_type, form.content_type);
    req.set(http::field::accept, "application/json");
    req.body() = std::move(form.body);

    _ensure_client();
    const net::HttpReply reply = co_await request_within(http_client_, std::move(req), options_.request_timeout);
    if (reply.status != 200) {
      log::error("[" + source_ + "] Whisper failed: " + std::to_string(reply.status) + " " +
                 redact_for_log(reply.body, api_key_));
      co_return;
    }
    boost::system::error_code ec;
    const json::value body = json::parse(reply.body, ec);
    if (ec) throw std::runtime_error("reply is not JSON: " + ec.message());
    if (!body.is_object()) throw std::runtime_error("reply is not a JSON object");
    std::string_view raw;
    if (const json::value* t = body.get_object().if_contains("text"); t && !t->is_null()) {
      if (!t->is_string()) throw std::runtime_error("reply's text is not a string");
      raw = t->get_string();
    }
    const std::string transcript(text::trim_unicode_space(raw));
    if (transcript.empty()) co_return;
    Transcript t;
    t.source = source_;
    t.text = transcript;
    t.timestamp = clock::unix_seconds();
    t.metadata = {{"recognition_mode", "whisper"}};
    message_queue_.push(voice_recognition_event(t));
    log::info("✅ [WHISPER] [" + source_ + "] " + transcript);
  } catch (const RequestTimedOut& e) {
    http_client_.reset();  // cancelled for good: the next utterance gets a fresh client
    log::error("[" + source_ + "] Whisper processing error: " + e.what());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      // The pump was stopped: the upload is abandoned and the stop goes on up.
      http_client_.reset();
      throw;
    }
    log::error("[" + source_ + "] Whisper processing error: " + redact_for_log(e.what(), api_key_));
  } catch (const std::exception& e) {
    log::error("[" + source_ + "] Whisper processing error: " + redact_for_log(e.what(), api_key_));
  }
}

}  // namespace orvalin::asr
