// The start-up popup: once the local service answers (or after 30 s anyway) it opens the sign-in
// page in the default browser, and on Windows shows the phone address in a message box.
//
// Runs on a background thread of its own that touches nothing but HTTP to the local service and
// the desktop.
#pragma once
#include <chrono>
#include <string>

namespace orvalin::launcher {

struct PopupTimings {
  std::chrono::milliseconds wait_limit{30000};
  std::chrono::milliseconds probe_timeout{1000};
  std::chrono::milliseconds retry_pause{500};
};

// The message box text for the phone address and the answer server shown in it.
// `key`: the pairing key, appended to the phone address as "?key=" when not empty.
std::string popup_text(const std::string& ip, unsigned short port, const std::string& server_url,
                       const std::string& key = {});

// Polls GET /health until a 2xx answer or `wait_limit`; whether the service answered.
bool wait_for_service(unsigned short port, const PopupTimings& timings);

// `show_info_popup`: the body of the popup thread.
// `key`: the pairing key for the phone address shown.
void show_info_popup(const std::string& ip, unsigned short port, const std::string& server_url,
                     const PopupTimings& timings = {}, const std::string& key = {});

}  // namespace orvalin::launcher
