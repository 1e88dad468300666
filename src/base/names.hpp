// The short names of the Boost libraries used across the project, declared once for every
// orvalin namespace (Beast keeps its own aliases the same way).
#pragma once

namespace boost::asio {}
namespace boost::beast::http {}
namespace boost::beast::websocket {}
namespace boost::json {}

namespace orvalin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
}  // namespace orvalin
