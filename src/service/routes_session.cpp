// Interview session control: bind/unbind, runtime start/stop, audio sources, recognition mode.
#include "base/log.hpp"
#include "service/json_body.hpp"
#include "service/service.hpp"

#include "core/server_bridge.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvalin::service {
namespace http = boost::beast::http;
using net::Exchange;
using net::Response;
using Answer = asio::awaitable<std::optional<Response>>;

// The link URL carrying the bound token. A URL that already has a query gets "&token=...".
std::string token_url(const std::string& server_ws_url, const std::string& token) {
  const char sep = server_ws_url.find('?') == std::string::npos ? '?' : '&';
  return server_ws_url + sep + "token=" + token;
}

namespace {
Response ok_object(json::object o) { return net::json_response(http::status::ok, o); }

Response not_started() {
  return net::detail_response(http::status::service_unavailable, "Voice assistant is not started");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

void register_session_routes(net::Router& router, Service& svc) {
  router.add({http::verb::post}, "/api/interview/bind", [&svc](Exchange& ex) -> Answer {
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    bool bad = false;
    auto session_id = optional_text(body, "session_id", bad);
    auto website_user = optional_text(body, "website_user", bad);
    auto username = optional_text(body, "username", bad);
    auto user_token = optional_text(body, "user_token", bad);
    if (bad) co_return unprocessable("session_id, website_user, username and user_token must be text");
    if (!session_id) co_return unprocessable("session_id is required");

    svc._bound_session_id = *session_id;
    if (user_token && !user_token->empty()) svc._bound_user_token = *user_token;
    svc._bound_username = (username && !username->empty()) ? username : website_user;
    log::info("▶ Client bound interview: user=" + svc._bound_username.value_or("None") +
              " session=" + session_id->substr(0, 8) + " token=" + (svc._bound_user_token ? "yes" : "no"));

    if (svc.server_bridge && svc._bound_user_token) {
      const std::string url = token_url(svc.settings.server_ws_url, *svc._bound_user_token);
      if (url != svc.server_bridge->server_ws_url) {
        log::info("🔐 Reconnecting server WS with JWT");
        try {
          co_await svc.server_bridge->stop();
        } catch (const std::exception&) {
        }
        svc.server_bridge->server_ws_url = url;
        co_await svc.server_bridge->start();
      }
    }
    co_return ok_object({{"ok", true}, {"session_id", *session_id}});
  });

  router.add({http::verb::post}, "/api/interview/unbind", [&svc](Exchange&) -> Answer {
    svc._bound_session_id.reset();
    svc._bound_user_token.reset();
    svc._bound_username.reset();
    co_return ok_object({{"ok", true}});
  });

  router.add({http::verb::post}, "/api/runtime/start", [&svc](Exchange&) -> Answer {
    if (svc.assistant_task_running()) {
      log::info("♻️ runtime_start: 上一场收音仍在 → 先停掉再重启(换场自愈)");
      if (svc.voice_assistant) {
        try {
          co_await svc.voice_assistant->stop();
        } catch (const std::exception&) {
        }
      }
      co_await svc.cancel_assistant_task(/*wait=*/true);
    }
    log::info("▶ Starting client runtime (voice + server WS)");
    if (svc.server_bridge) {
      if (svc._bound_user_token) {
        svc.server_bridge->server_ws_url = token_url(svc.settings.server_ws_url, *svc._bound_user_token);
      }
      log::info(std::string("🔐 Reconnecting server WS") + (svc._bound_user_token ? " with JWT" : ""));
      try {
        co_await svc.server_bridge->stop();
      } catch (const std::exception&) {
      }
      try {
        co_await svc.server_bridge->start();
      } catch (const std::exception& e) {
        log::error(std::string("server_bridge restart failed: ") + e.what());
      }
    }
    if (svc.voice_assistant) svc.start_assistant_task("❌ Voice assistant failed to start");
    co_return ok_object({{"ok", true}});
  });

  router.add({http::verb::post}, "/api/runtime/stop", [&svc](Exchange&) -> Answer {
    log::info("⏹ Stopping client runtime");
    if (svc.voice_assistant) {
      try {
        co_await svc.voice_assistant->stop();
      } catch (const std::exception&) {
      }
    }
    if (svc.server_bridge) {
      try {
        co_await svc.server_bridge->stop();
      } catch (const std::exception&) {
      }
    }
    co_await svc.cancel_assistant_task(/*wait=*/false);
    co_return ok_object({{"ok", true}});
  });

  router.add({http::verb::get}, "/api/audio_sources", [&svc](Exchange&) -> Answer {
    if (!svc.voice_assistant) co_return not_started();
    const auto& cur = svc.voice_assistant->current_source();
    co_return ok_object({{"sources", svc.voice_assistant->get_available_sources()},
                         {"current", cur ? json::value(*cur) : json::value(nullptr)}});
  });

  router.add({http::verb::post}, "/api/audio_source", [&svc](Exchange& ex) -> Answer {
    if (!svc.voice_assistant) co_return not_started();
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    const auto* src = body.if_contains("source");
    if (!src || src->is_null() || (src->is_string() && src->get_string().empty())) {
      co_return net::detail_response(http::status::bad_request, "Missing source parameter");
    }
    if (!src->is_string()) co_return unprocessable("source must be text");
    std::string source(src->get_string());
    auto assistant = svc.voice_assistant;
    bool ok = co_await assistant->switch_audio_source(source, [&svc](const json::object& m) { svc.broadcast(m); });
    if (!ok) co_return net::detail_response(http::status::bad_request, "Failed to switch audio source");
    co_return ok_object({{"ok", true}, {"current_source", source}});
  });

  router.add({http::verb::get}, "/api/recognition_mode", [&svc](Exchange&) -> Answer {
    if (!svc.voice_assistant) co_return not_started();
    co_return ok_object({{"mode", svc.voice_assistant->recognition_mode()}});
  });

  router.add({http::verb::post}, "/api/recognition_mode", [&svc](Exchange& ex) -> Answer {
    if (!svc.voice_assistant) co_return not_started();
    auto parsed = parse_object_body(ex.req);
    if (auto* r = std::get_if<Response>(&parsed)) co_return std::move(*r);
    auto& body = std::get<json::object>(parsed);
    std::string mode;
    bool valid_type = true;
    if (const auto* m = body.if_contains("mode"); m && !m->is_null()) {
      if (m->is_string()) mode = lower(std::string(m->get_string()));
      else valid_type = false;
    }
    const bool server = svc.settings.asr_location == "server";
    const std::vector<std::string> allowed = server ? std::vector<std::string>{"flux", "qwen"}
                                                    : std::vector<std::string>{"whisper", "flux", "nova2", "qwen"};
    if (!valid_type || std::find(allowed.begin(), allowed.end(), mode) == allowed.end()) {
      co_return net::detail_response(http::status::bad_request, server ? "mode must be one of flux/qwen"
                                                                       : "mode must be one of whisper/flux/nova2/qwen");
    }
    auto assistant = svc.voice_assistant;
    bool ok = co_await assistant->switch_recognition_mode(mode, [&svc](const json::object& m) { svc.broadcast(m); });
    if (!ok) {
      co_return net::detail_response(
          http::status::bad_request,
          "Failed to switch to " + mode + " mode; flux/nova2 requires: a DEEPGRAM_API_KEY setting and a reachable "
          "Deepgram endpoint (qwen: ALIBABA_API_KEY; whisper: OPENAI_API_KEY)");
    }
    co_return ok_object({{"ok", true}, {"mode", assistant->recognition_mode()}});
  });
}

}  // namespace orvalin::service
