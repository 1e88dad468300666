// A small blocking HTTP/1.1 client for plain-HTTP calls to the program's own local service
// (the screenshot worker's upload). One request per connection, one deadline for the whole
// exchange (resolve, connect, send, receive), a bound on the answer's size.
//
// Threading: each call runs its own private event loop on the calling thread; calls from
// different threads are independent.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvalin::net {

struct HttpSyncRequest {
  std::string method = "POST";
  std::string host = "127.0.0.1";
  std::string port = "80";  // text, as settings hold it; a value that is no port fails the call
  std::string target = "/";
  std::string content_type;  // omitted when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{15000};
  std::size_t max_response_body = 4 * 1024 * 1024;
};

struct HttpSyncResponse {
  bool completed = false;  // a whole answer arrived; otherwise `error` says why not
  std::string error;
  unsigned status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

HttpSyncResponse http_sync_request(const HttpSyncRequest& request);

}  // namespace orvalin::net
