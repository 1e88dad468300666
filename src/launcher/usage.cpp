/*
 * Composes the version and help texts and decides whether the first argument asks for one of them.
 * Nothing is printed here: the caller gets a finished string, or no value when it should carry on
 * with a normal start. The folders come from the caller, while the log and pid file locations are
 * looked up as the text is built.
 */
#include "launcher/usage.hpp"

#include "platform/paths.hpp"

#ifndef ORVALIN_VERSION
#error "ORVALIN_VERSION must be set by the build"
#endif

namespace orvalin::launcher {

std::string version_line() { return std::string("Orvalin ") + ORVALIN_VERSION; }

std::string usage_text(std::string_view program, const Folders& folders) {
  const std::string name(program.empty() ? std::string_view("Orvalin") : program);
  const auto log_file = (platform::user_app_dir() / LOG_FILE_NAME).string();
  std::string t;
  t += version_line() + ": a desktop companion for live job interviews and online meetings.\n";
  t += "\n";
  t += "Usage:\n";
  // The descriptions start at column 31 for a seven-letter name such as "Orvalin" (2 + 7 + 22); a
  // longer program name pushes these first lines to the right of their continuation lines.
  t += "  " + name + "                      the desktop client: the local web service and its pages, the\n";
  t += "                               screenshot worker, and the menu bar (macOS) or tray icon (Windows)\n";
  t += "  " + name + " --screenshot-worker  the screenshot worker; the client starts it by itself\n";
  t += "  " + name + " --help | --version\n";
  t += "\n";
  t += "Once started, open http://127.0.0.1:PORT/login (the console prints the port, 8000 unless it is\n";
  t += "taken, and the phone address with this run's pairing key). Ctrl+C or SIGTERM stops it.\n";
  t += "\n";
  t += "Settings come from the environment, then from the file\n";
  t += "  " + (folders.exe_dir / ".env").string() + "\n";
  t += "(one NAME=value a line; a variable already set wins). The main ones: SERVER_WS_URL and\n";
  // Plain text, not read from the settings code: 8000 repeats the default of `RunContext::port`
  // and must be changed along with it.
  t += "SERVER_HTTP_BASE (the answer server), CLIENT_PORT (8000), ASR_LOCATION (meeting, server or\n";
  t += "client), RECOGNITION_MODE (flux, nova2, whisper, qwen), MEETING_SECRET, and the recognizers'\n";
  t += "keys OPENAI_API_KEY, DEEPGRAM_API_KEY, ALIBABA_API_KEY.\n";
  t += "\n";
  t += "Pages:    " + (folders.res_dir / "static").string() + "\n";
  t += "Log:      standard error; started without a console, " + log_file + "\n";
  t += "Pid file: " + pid_file_path().string() + "\n";
  return t;
}

std::optional<std::string> informational_answer(std::string_view first_argument, std::string_view program,
                                                const Folders& folders) {
  // Only exact matches count, so an empty argument gives no value. The newline is added here
  // because `version_line` has none, while the help text already ends with one.
  if (first_argument == "--version" || first_argument == "-V") return version_line() + "\n";
  if (first_argument == "--help" || first_argument == "-h") return usage_text(program, folders);
  return std::nullopt;
}

}  // namespace orvalin::launcher
