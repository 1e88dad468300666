/*
 * Turns ".env" text into key and value pairs, offers them to the process environment, and reads
 * typed settings back out of it. Loading has to come before the reads that should see the file's
 * values. Bad lines in a file are skipped quietly, whereas a malformed numeric setting throws
 * SettingError.
 */
#include "base/env.hpp"

#include "base/text.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvalin::env {
namespace {
using text::trim_ascii_space;

bool valid_key(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ascii_space(text.substr(pos, end - pos));
    // For a last line without a newline this goes one past the end, which also stops the loop.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim_ascii_space(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ascii_space(line.substr(0, eq));
    std::string_view raw = trim_ascii_space(line.substr(eq + 1));
    if (!valid_key(key)) continue;
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) { closed = true; break; }
        // Only double quotes take escapes: "a\"b" yields a"b, while between single quotes a
        // backslash is an ordinary character.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          value.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
        } else {
          value.push_back(c);
        }
      }
      // A quoted value must close on its own line, otherwise the whole line is dropped. Text after
      // the closing quote is ignored.
      if (!closed) continue;
    } else {
      // Unquoted: an inline comment starts at " #".
      size_t hash = raw.find(" #");
      // The space before # matters: a#b stays whole, a #b becomes a.
      value = std::string(trim_ascii_space(hash == std::string_view::npos ? raw : raw.substr(0, hash)));
    }
    // Duplicates stay in file order. load_dotenv offers them in turn to set_if_unset, so a later
    // one does not replace a value already set.
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

bool load_dotenv(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > MAX_DOTENV_BYTES) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  for (auto& [k, v] : parse_dotenv(ss.str())) set_if_unset(k.c_str(), v);
  return true;
}

std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start) {
  std::error_code ec;
  // Made absolute so that a relative start can climb beyond its own first component.
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // A root directory is its own parent, so this test ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string get_or(const char* name, std::string_view fallback) {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

long get_int(const char* name, long fallback) {
  auto v = get(name);
  if (!v) return fallback;
  std::string_view s = trim_ascii_space(*v);
  std::string text(s);
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // The end test refuses trailing text such as "10ms", and the empty test covers a value of spaces
  // alone.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size()) {
    throw SettingError(std::string(name) + " must be a whole number, got '" + *v + "'");
  }
  return value;
}

double get_number(const char* name, double fallback) {
  auto v = get(name);
  if (!v) return fallback;
  std::string text(trim_ascii_space(*v));
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", hence the extra finite test.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) {
    throw SettingError(std::string(name) + " must be a number, got '" + *v + "'");
  }
  return value;
}

}  // namespace orvalin::env
