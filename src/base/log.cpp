/*
 * Stamps a message with time and level and writes it to standard error as one line. The level
 * functions share one path: the line is built first, then written, flushed and reported to the
 * observer under a mutex. Style and observer are atomics, so setting them needs no lock.
 */
#include "base/log.hpp"

#include "base/clock.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace orvalin::log {
namespace {
std::atomic<Style> g_style{Style::client};
std::mutex g_write_mutex;
std::atomic<WriteObserver> g_observer{nullptr};

void write_line(std::string_view level, std::string_view message) {
  // Stamped before the lock is taken, so lines of two threads can land slightly out of time order.
  std::string line = format_line(level, message);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  // Standard error is unbuffered: one call, one line; nowhere to write never stops the program.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Runs with the mutex still held, so an observer must not log itself.
  if (auto observer = g_observer.load()) observer(line.size());
}
}  // namespace

void set_style(Style style) { g_style = style; }

void set_write_observer(WriteObserver observer) { g_observer = observer; }

std::string timestamp() { return clock::local_text(); }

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
