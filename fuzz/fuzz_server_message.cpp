// One text message from the answer server, handed to the bridge's message handler with a fan-out
// sink that serialises every broadcast the way the page fan-out does.
#include "base/json_text.hpp"
#include "core/server_bridge.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t g_broadcasts = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static boost::asio::io_context ioc{1};
  static orvalin::core::ServerBridge bridge(ioc.get_executor(), "ws://127.0.0.1:9/ws/client",
                                            [](const boost::json::object& message) {
                                              ++g_broadcasts;
                                              const std::string text = orvalin::json_text::dumps(message);
                                              check(!text.empty() && text.front() == '{' && text.back() == '}');
                                            });
  g_broadcasts = 0;
  bridge.handle_text_message(std::string(reinterpret_cast<const char*>(bytes), size));
  check(g_broadcasts <= 2);  // the message itself, and at most one derived recognition event
  check(!bridge.is_connected());
  return 0;
}
