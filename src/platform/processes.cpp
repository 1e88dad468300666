/*
 * Holds the process helpers that need no system call of their own: they parse pids from text and
 * build on ChildProcess and process_identity, which each platform implements.
 */
#include "platform/processes.hpp"

#include "base/text.hpp"

#include <cctype>

namespace orvalin::platform {

// A token with any other character is dropped whole: "12 a3 45" gives 12 and 45.
std::vector<Pid> digit_tokens(std::string_view text) {
  std::vector<Pid> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_ascii_space(text[i])) ++i;
    const size_t start = i;
    bool digits = true;
    while (i < text.size() && !text::is_ascii_space(text[i])) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) digits = false;
      ++i;
    }
    // Eighteen digits fit an int64; anything longer is not a pid of this machine.
    if (i > start && digits && i - start <= 18) out.push_back(std::stoll(std::string(text.substr(start, i - start))));
  }
  return out;
}

TerminateOutcome _terminate_proc(ChildProcess& child, std::chrono::milliseconds wait) {
  if (child.exited()) return TerminateOutcome::already_exited;
  if (!child.terminate()) return TerminateOutcome::request_failed;
  // A false answer, whether from a time-out or a failed wait, leads to the forced end.
  if (child.wait_for(wait)) return TerminateOutcome::exited;
  child.kill();
  return TerminateOutcome::killed;
}

// An unknown identity is empty text and so counts as not ours.
bool _process_names_program(Pid pid) {
  return text::ascii_lower(process_identity(pid)).find("orvalin") != std::string::npos;
}

}  // namespace orvalin::platform
