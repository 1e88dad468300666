// Where the cloud recognizers connect, and the rule every endpoint setting must pass.
//
// Each service has a built-in endpoint (TLS) and one setting that points it elsewhere, for a
// deployment's own gateway or a test's loopback stand-in:
//   OPENAI_TRANSCRIBE_BASE  "https://host[:port]"   the transcription path is appended
//   QWEN_ASR_BASE           "host[:port]"           or "ws[s]://host[:port]"
//   DEEPGRAM_BASE_URL       "wss://host[:port]"     the listen paths are appended
// Every request carries an API key, so a plaintext scheme (http://, ws://) is accepted only
// towards a loopback host.
#pragma once
#include <string>
#include <string_view>

namespace orvalin::asr {

inline constexpr std::string_view OPENAI_TRANSCRIBE_DEFAULT_BASE = "https://api.openai.com";
inline constexpr std::string_view QWEN_ASR_DEFAULT_BASE = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view DEEPGRAM_DEFAULT_BASE_URL = "wss://api.deepgram.com";

// Why `url` may not carry a key, or "" when it may: the URL must parse, have a host, no user
// information, query or fragment, and use `secure_scheme`, or `plain_scheme` towards 127.0.0.0/8,
// ::1 or "localhost".
std::string endpoint_refusal(std::string_view url, std::string_view secure_scheme, std::string_view plain_scheme);

// Whether `host_port` is a bare "host" or "host:port" (a name, IPv4 or bracketed IPv6 address).
bool is_host_port(std::string_view host_port);

}  // namespace orvalin::asr
