// What the local service allows one request, one connection and one peer: sizes, time-outs and
// counts, in one place (the README's limits table names each).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvalin::net {

// Bounds on what a client may send.
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::uint64_t MAX_BODY_BYTES = 16ull * 1024 * 1024;

// A page socket (/ws/mobile) that has sent nothing for half this long is pinged; one that has
// still sent nothing, not even the pong, when it runs out is closed.
inline constexpr std::chrono::seconds PAGE_SOCKET_IDLE_TIMEOUT{60};

struct ServerLimits {
  // Request line and headers complete within this long of their first byte (of the accept, for
  // the first request of a connection). Past it the connection is closed without an answer.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Every read of a body must bring bytes within this long.
  std::chrono::milliseconds body_progress_timeout{std::chrono::seconds(30)};
  // And a body as a whole must keep this average rate once its first `body_rate_grace` is over:
  // a peer that sends a byte just inside the gap above each time is closed all the same.
  std::uint64_t body_min_rate = 8 * 1024;  // bytes per second
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(10)};
  // Bytes held at once by the bodies being received from off loopback (loopback bodies are the
  // desktop's own and neither counted nor closed). Past it the oldest of them is closed. Room
  // for two bodies of the largest size.
  std::uint64_t max_body_bytes_in_flight = 2 * MAX_BODY_BYTES;
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(60)};
  // An answer must be written whole within this long (streamed answers keep their own rules).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Connections held at once from one address that is not loopback; more are closed at accept,
  // before anything is read.
  std::size_t max_connections_per_peer = 64;
  // Open files kept free of connections for the rest of the program (page sockets, taken over
  // from the server, up to 128 of them; audio, files, the answer server's link, the worker). Connections beyond (open-file limit - this) make room by closing
  // the oldest connection still waiting for a request.
  std::size_t descriptor_reserve = 256;
  // The most connections held at once however many descriptors there are; 0: no bound but those.
  std::size_t max_connections = 0;
  // Pauses of the accept loop while the process has no file descriptor to spare.
  std::chrono::milliseconds accept_pause_min{100};
  std::chrono::milliseconds accept_pause_max{1000};
};

}  // namespace orvalin::net
