// Interview session control: bind/unbind, runtime start/stop, audio sources, recognition mode.
#include "base/log.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "service/json_body.hpp"
#include "service/service.hpp"

#include "core/voice_assistant.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvalin::service {
using net::Exchange;
using net::Response;
using Answer = asio::awaitable<std::optional<Response>>;

namespace {
Response ok_object(json::object o) { return net::json_response(http::status::ok, o); }

// Handlers that use `assistant()` return this first, since the pointer is null when there is no
// assistant.
Response not_started() {
  return net::detail_response(http::status::service_unavailable, "Voice assistant is not started");
}

// While a start is still finding the devices, the source list is not known yet: the page is told
// so and asks again (it also hears the "runtime_state" event once the start is done).
Response still_starting() {
  Response r = net::detail_response(http::status::service_unavailable,
                                    "The audio devices are still being found; ask again in a moment.");
  // Retry-After counts in seconds.
  r.set(http::field::retry_after, "1");
  return r;
}

// Asking the sound server for its devices blocks; it runs on this thread, not the loop's.
asio::thread_pool& device_list_pool() {
  // Created by the first call and kept until the process ends. With a single thread, device
  // listings run one after another.
  static asio::thread_pool pool(1);
  return pool;
}

// Waits (up to ten seconds) for a start that is finding devices; false when it still is.
asio::awaitable<bool> start_settled(const SessionController& session) {
  // Polls 200 times at 50 ms, which makes the ten seconds. Each pause gives the loop back, so the
  // start itself can go on; when no start is running the function returns without waiting.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 200 && session.runtime_starting(); ++i) {
    pause.expires_after(std::chrono::milliseconds(50));
    // `as_tuple` hands a timer error back as a value, so an interrupted pause does not throw out
    // of the handler.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Asks the session again instead of looking at the counter, so a start that ends during the last
  // pause still counts as settled.
  co_return !session.runtime_starting();
}

json::array device_array(const std::vector<audio::NamedDevice>& list) {
  json::array out;
  for (const auto& d : list) out.push_back(json::object{{"name", d.name}, {"label", d.label}, {"default", d.is_default}});
  return out;
}

// A title longer than this is cut (the start page allows 120 characters).
constexpr std::size_t MAX_TITLE_CHARS = 200;

// A missing value becomes JSON null, so the page finds the key either way.
json::value text_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// The sources, the devices by name (the default marked), the user's choice, and why a choice is
// not in use.
asio::awaitable<json::object> sources_state(const SessionRouteParts& parts) {
  // Callers must have checked that there is an assistant; the pointer is used here without a test.
  const auto* assistant = parts.session.assistant();
  const auto& cur = assistant->current_source();
  json::object o{{"sources", assistant->get_available_sources()},
                 {"current", cur ? json::value(*cur) : json::value(nullptr)}};
  audio::NamedDevices devices;
  // Without this hook both device lists stay empty and "error" is null.
  if (auto list = parts.capture_hooks.list_named_devices) {
    // The blocking call runs on the pool's thread while this coroutine is suspended, so the loop
    // keeps serving other requests. The empty cancellation slot keeps a cancel of this coroutine
    // from being passed to the listing on the other thread.
    devices = co_await asio::co_spawn(
        device_list_pool(), [list]() -> asio::awaitable<audio::NamedDevices> { co_return list(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  o["devices"] = json::object{{"inputs", device_array(devices.inputs)},
                              {"outputs", device_array(devices.outputs)},
                              {"error", devices.error.empty() ? json::value(nullptr) : json::value(devices.error)}};
  const DeviceChoice::State choice = parts.devices.state();
  json::object notices;
  for (const auto& [role, text] : choice.notices) notices[role] = text;
  // Written after the stored notices, so the assistant's own notice replaces one already there for
  // the same role. The "system" source puts it under "output"; another source, or none, puts it
  // under "microphone".
  if (auto moved = assistant->capture_notice()) {
    notices[cur == std::optional<std::string>("system") ? "output" : "microphone"] = *moved;
  }
  o["chosen"] = json::object{{"microphone", text_or_null(choice.microphone)}, {"output", text_or_null(choice.output)}};
  o["notices"] = std::move(notices);
  co_return o;
}

// A device name member: absent (unchanged), null or "" (automatic), or a name within bounds.
bool read_device_member(const json::object& body, const char* key, std::optional<std::string>& into, std::string& error) {
  // `into` comes in holding the remembered choice. A body without the key keeps it, "" or null
  // clears it, and a refused value leaves it as it was, fills `error` and returns false.
  const auto* v = body.if_contains(key);
  if (!v) return true;
  if (v->is_null() || (v->is_string() && v->get_string().empty())) {
    into.reset();
    return true;
  }
  // The limit counts bytes, not characters: "é" in UTF-8 uses two.
  if (!v->is_string() || v->get_string().size() > MAX_DEVICE_NAME) {
    error = std::string(key) + " must be a device name (at most 256 bytes) or null";
    return false;
  }
  into = std::string(v->get_string());
  return true;
}
}  // namespace

// Each handler carries its own copy of `parts`, so the caller may pass a temporary, as
// `Service::register_routes` does.
void register_session_routes(net::Router& router, const SessionRouteParts& parts) {
  router.add({http::verb::post}, "/api/interview/bind", [parts](Exchange& ex) -> Answer {
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    // One flag serves all the members below and is tested once after the last.
    bool bad = false;
    auto session_id = optional_text(body, "session_id", bad);
    auto website_user = optional_text(body, "website_user", bad);
    auto username = optional_text(body, "username", bad);
    auto user_token = optional_text(body, "user_token", bad);
    // The name the user gave the interview on the start page: the history's title.
    auto title = optional_text(body, "title", bad);
    if (bad) co_return unprocessable("session_id, website_user, username, user_token and title must be text");
    if (!session_id) co_return unprocessable("session_id is required");

    // A named value: GCC 12 destroys a braced temporary argument of a coroutine twice.
    SessionController::Binding binding;
    // Copied, not moved, because the history entry and the reply below still need the id.
    binding.session_id = *session_id;
    binding.user_token = std::move(user_token);
    // An empty username counts as missing: username "" with website_user "u1" binds "u1". If
    // neither is given, the name stays unset.
    binding.username = (username && !username->empty()) ? username : website_user;
    // Awaited before the history is told, so a bind that throws leaves no interview entry behind.
    co_await parts.session.bind(std::move(binding));
    // Trimmed before it is cut, so leading spaces do not use up the 200 characters. Without a
    // title the history gets an empty one.
    parts.history.recorder().interview_bound(*session_id,
                                utf8::truncate_code_points(text::trim_unicode_space(title.value_or("")), MAX_TITLE_CHARS));
    co_return ok_object({{"ok", true}, {"session_id", *session_id}});
  });

  router.add({http::verb::post}, "/api/interview/unbind", [parts](Exchange&) -> Answer {
    parts.session.unbind();
    co_return ok_object({{"ok", true}});
  });

  // The reply means that `start_runtime` returned without throwing. Whether devices are still
  // being found is a separate question, which "/api/audio_sources" answers.
  router.add({http::verb::post}, "/api/runtime/start", [parts](Exchange&) -> Answer {
    co_await parts.session.start_runtime();
    co_return ok_object({{"ok", true}});
  });

  router.add({http::verb::post}, "/api/runtime/stop", [parts](Exchange&) -> Answer {
    co_await parts.session.stop_runtime();
    co_return ok_object({{"ok", true}});
  });

  // Does not wait for a running start, as the source switch does, but tells the page at once to
  // ask again.
  router.add({http::verb::get}, "/api/audio_sources", [parts](Exchange&) -> Answer {
    if (!parts.session.assistant()) co_return not_started();
    if (parts.session.runtime_starting()) co_return still_starting();
    co_return ok_object(co_await sources_state(parts));
  });

  // The user's device choice: remembered, then applied by restarting capture on the same source.
  router.add({http::verb::post}, "/api/audio_devices", [parts](Exchange& ex) -> Answer {
    if (!parts.session.assistant()) co_return not_started();
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    const auto& body = std::get<json::object>(parsed);
    // Both start from the remembered choice, so a body that names only the microphone keeps the
    // output.
    std::optional<std::string> microphone = parts.history.preferences().microphone;
    std::optional<std::string> output = parts.history.preferences().output;
    std::string error;
    // Both members are checked before anything is stored, so a bad output name does not leave a
    // new microphone half applied. The first failure is the one reported.
    if (!read_device_member(body, "microphone", microphone, error) || !read_device_member(body, "output", output, error)) {
      co_return unprocessable(error);
    }
    // A failed save is only logged; the capture is restarted and the page gets its normal reply.
    if (!parts.history.choose_devices(std::move(microphone), std::move(output), error)) {
      log::warning("⚠️ The device choice is not remembered: " + error);
    }
    co_await parts.session.restart_capture(parts.session.assistant()->current_source());
    // Checked again because a stop may have run while the restart was awaited, and `sources_state`
    // needs an assistant.
    if (!parts.session.assistant()) co_return not_started();
    co_return ok_object(co_await sources_state(parts));
  });

  router.add({http::verb::post}, "/api/audio_source", [parts](Exchange& ex) -> Answer {
    if (!parts.session.assistant()) co_return not_started();
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    const auto* src = body.if_contains("source");
    // Absent, null and "" all count as missing; a value of another type, such as 3, gets the
    // different refusal below.
    if (!src || src->is_null() || (src->is_string() && src->get_string().empty())) {
      co_return net::detail_response(http::status::bad_request, "Missing source parameter");
    }
    if (!src->is_string()) co_return unprocessable("source must be text");
    std::string source(src->get_string());
    // Checked before the wait for a start, so an unknown name is refused at once and not after up
    // to ten seconds.
    if (!core::VoiceAssistant::is_valid_source(source)) {
      // The echoed name is cut to 40 code points, and invalid UTF-8 in it is replaced, before it
      // goes into the reply.
      co_return net::detail_response(http::status::bad_request,
                                     "Unknown audio source \"" + utf8::replace_invalid(utf8::truncate_code_points(source, 40)) +
                                         "\"; the sources are: " + core::VoiceAssistant::valid_sources_text());
    }
    // A switch asked for while the devices are being found waits for them (a page that loads
    // and switches at once), within bounds.
    if (!co_await start_settled(parts.session)) co_return still_starting();
    const bool ok = co_await parts.session.switch_source(source);
    if (!ok) co_return net::detail_response(http::status::bad_request, "Failed to switch audio source");
    co_return ok_object({{"ok", true}, {"current_source", source}});
  });

  router.add({http::verb::get}, "/api/recognition_mode", [parts](Exchange&) -> Answer {
    if (!parts.session.assistant()) co_return not_started();
    co_return ok_object({{"mode", parts.session.recognition_mode().text}});
  });

  router.add({http::verb::post}, "/api/recognition_mode", [parts](Exchange& ex) -> Answer {
    if (!parts.session.assistant()) co_return not_started();
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    // Stays empty when "mode" is absent or null, and the empty text then goes through the same
    // check as a named mode. Letter case does not matter: "FLUX" is read as "flux".
    std::string mode;
    bool valid_type = true;
    if (const auto* m = body.if_contains("mode"); m && !m->is_null()) {
      if (m->is_string()) mode = text::ascii_lower(m->get_string());
      else valid_type = false;
    }
    // The accepted modes depend on where recognition runs: with the server location a mode must be
    // supported there, otherwise it only has to be known.
    const bool server = parts.settings.asr_location.is(asr::Location::server);
    const asr::RecognitionMode wanted(mode);
    if (!valid_type || !(server ? wanted.server_supported() : wanted.known())) {
      co_return net::detail_response(http::status::bad_request, server ? "mode must be one of flux/qwen"
                                                                       : "mode must be one of whisper/flux/nova2/qwen");
    }
    const bool ok = co_await parts.session.switch_mode(wanted);
    if (!ok) {
      co_return net::detail_response(
          http::status::bad_request,
          "Failed to switch to " + mode + " mode; flux/nova2 requires: a DEEPGRAM_API_KEY setting and a reachable "
          "Deepgram endpoint (qwen: ALIBABA_API_KEY; whisper: OPENAI_API_KEY)");
    }
    // The mode is read back from the session, so the page sees what is in force and not just what
    // it asked for.
    co_return ok_object({{"ok", true}, {"mode", parts.session.recognition_mode().text}});
  });
}

}  // namespace orvalin::service
