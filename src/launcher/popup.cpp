/*
 * Waits until the local service answers, then opens its login page in the browser and shows the
 * phone address in a message box. The launcher runs this on a detached thread, so neither the
 * polling nor an open box holds up the server that is being waited for.
 */
#include "launcher/popup.hpp"

#include "launcher/desktop.hpp"
#include "launcher/local_http.hpp"

#include <thread>

namespace orvalin::launcher {

std::string popup_text(const std::string& ip, unsigned short port, const std::string& server_url,
                       const std::string& key) {
  // An empty key leaves the address ending in "/mobile", with no query.
  const std::string mobile = "http://" + ip + ":" + std::to_string(port) + "/mobile" + (key.empty() ? "" : "?key=" + key);
  return "Orvalin is running!\n"
         "\n"
         "Open this on your phone (same Wi-Fi as this computer):\n"
         "  " + mobile + "\n"
         "\n"
         "Server:\n"
         "  " + server_url + "\n"
         "\n"
         "Tip: press the / key to send a screenshot to your phone.\n"
         "You can close this popup — the app keeps running.";
}

bool wait_for_service(unsigned short port, const PopupTimings& timings) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the limit unaffected by changes to the system time. The deadline is
  // tested only before a probe, so the last probe and pause may run past it.
  const auto deadline = Clock::now() + timings.wait_limit;
  while (Clock::now() < deadline) {
    auto answer = local_get(port, "/health", timings.probe_timeout);
    if (answer && answer->status >= 200 && answer->status < 300) return true;
    std::this_thread::sleep_for(timings.retry_pause);
  }
  return false;
}

void show_info_popup(const std::string& ip, unsigned short port, const std::string& server_url,
                     const PopupTimings& timings, const std::string& key) {
  // The result is not used: the browser opens even when the wait runs out. The box comes last
  // because on Windows it blocks this thread until it is closed.
  wait_for_service(port, timings);
  open_in_browser("http://127.0.0.1:" + std::to_string(port) + "/login");
  show_message_box("Orvalin", popup_text(ip, port, server_url, key));
}

}  // namespace orvalin::launcher
