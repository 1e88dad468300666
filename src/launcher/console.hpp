// The launcher's console: its own lines go to standard output, each written whole so that they
// never interleave with the log lines the service writes to standard error at the same moment.
#pragma once
#include <string_view>

namespace orvalin::launcher {

// Writes `line` and a line break to standard output; a stream that is gone is ignored.
void say(std::string_view line);

// Early set-up, before anything else prints: when standard output or standard error is missing
// (a start without a console), points the missing stream(s) at "orvalin.log" in the per-user
// application folder, appended and line by line (the null device when that cannot be made);
// then switches the console to UTF-8 where the system needs that.
void prepare_output_streams();

// Whether standard output is a regular file: a log file (a start without a console, or redirected).
bool output_is_a_file();

}  // namespace orvalin::launcher
