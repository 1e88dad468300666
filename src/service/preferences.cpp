#include "service/preferences.hpp"

#include "platform/durable_file.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace orvalin::service {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t MAX_FILE_BYTES = 64 * 1024;

std::optional<std::string> device_name(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string() || v->get_string().empty() || v->get_string().size() > MAX_DEVICE_NAME) return std::nullopt;
  return std::string(v->get_string());
}
}  // namespace

Preferences Preferences::load(const fs::path& file) {
  Preferences p;
  std::error_code ec;
  if (!fs::exists(file, ec)) return p;  // first run: the defaults
  // A file that is there but cannot be read as ours fails closed: a history the user switched
  // off must not come back on by itself.
  const auto damaged = [&p] {
    p.damaged = true;
    p.history_enabled = false;
    return p;
  };
  const auto size = fs::file_size(file, ec);
  if (ec || size > MAX_FILE_BYTES) return damaged();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code jec;
  json::value v = json::parse(text.str(), jec);
  if (!in || jec || !v.is_object()) return damaged();
  const auto& o = v.get_object();
  if (const auto* h = o.if_contains("history_enabled"); h && h->is_bool()) {
    p.history_enabled = h->get_bool();
  } else if (h) {
    return damaged();
  }
  if (const auto* m = o.if_contains("history_max_mb"); m && m->is_int64()) {
    const auto mb = m->get_int64();
    if (mb >= static_cast<std::int64_t>(MIN_HISTORY_MAX_MB) && mb <= static_cast<std::int64_t>(MAX_HISTORY_MAX_MB))
      p.history_max_mb = static_cast<std::uint64_t>(mb);
  }
  p.microphone = device_name(o, "microphone");
  p.output = device_name(o, "output");
  return p;
}

bool Preferences::save(const fs::path& file, std::string& error) const {
  json::object o;
  o["history_enabled"] = history_enabled;
  o["history_max_mb"] = history_max_mb;
  o["microphone"] = microphone ? json::value(*microphone) : json::value(nullptr);
  o["output"] = output ? json::value(*output) : json::value(nullptr);
  const std::string text = json::serialize(o) + '\n';
  // A file that already says this is left alone: every start applies the choices it just read.
  std::error_code ec;
  if (fs::file_size(file, ec) == text.size() && !ec) {
    std::ifstream in(file, std::ios::binary);
    std::string now(text.size(), '\0');
    if (in.read(now.data(), static_cast<std::streamsize>(now.size())) && now == text) return true;
  }
  fs::create_directories(file.parent_path(), ec);
  return platform::replace_file_durably(file, text, error);
}

}  // namespace orvalin::service
