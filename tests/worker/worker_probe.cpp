// The worker role on its own, as `Orvalin --screenshot-worker` runs it, for the process tests
// (arguments are ignored, so it can be started the same way as the program).
#include "base/log.hpp"
#include "worker/screenshot_worker.hpp"

int main() {
  orvalin::log::set_style(orvalin::log::Style::worker);
  return orvalin::worker::run_screenshot_worker();
}
