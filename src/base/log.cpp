#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace orvalin::log {
namespace {
std::atomic<Style> g_style{Style::client};
std::mutex g_write_mutex;

void write_line(std::string_view level, std::string_view message) {
  std::string line = format_line(level, message);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to write: logging never stops the program
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void set_style(Style style) { g_style = style; }

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
  return buf;
}

std::string format_line(std::string_view level, std::string_view message) {
  std::string line = timestamp();
  if (g_style.load() == Style::worker) {
    line.append(" [").append(level).append("] ");
  } else {
    line.append(" - ").append(level).append(" - ");
  }
  line.append(message);
  return line;
}

void info(std::string_view message) { write_line("INFO", message); }
void warning(std::string_view message) { write_line("WARNING", message); }
void error(std::string_view message) { write_line("ERROR", message); }

}  // namespace orvalin::log
