// Process-wide logging of the desktop client and its worker role.
//
// Desktop client lines: "2026-12-15 09:41:07,123 - INFO - message" on standard error.
// Worker lines:          "2026-12-15 09:41:07,123 [INFO] message".
// Any thread may log; every line is written with one write() so lines never interleave.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvalin::log {

enum class Style { client, worker };

void set_style(Style style);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

// Called after every line is written, with its size in bytes, while writers are held off (the
// launcher caps its log file here). Set once at start-up; null: none.
using WriteObserver = void (*)(std::size_t bytes);
void set_write_observer(WriteObserver observer);

// The local-time stamp both styles start with, e.g. "2026-12-15 09:41:07,123".
std::string timestamp();

// Formats one line (without the line break) in the current style; exposed for tests.
std::string format_line(std::string_view level, std::string_view message);

}  // namespace orvalin::log
