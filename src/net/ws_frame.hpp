// The head of a WebSocket frame (RFC 6455 5.2), for the two places that frame messages themselves:
// the link's batched binary sends (masked, as a client must) and the page sockets' writes
// (unmasked, as a server must).
#pragma once
#include <cstdint>

namespace orvalin::net {

// Appends the head of one final frame: FIN and `opcode`, then the payload length `n` in its
// shortest form, with the mask bit when `masked` (the caller appends the key, then the payload).
template <class Bytes>
void append_ws_frame_head(Bytes& out, unsigned opcode, std::uint64_t n, bool masked) {
  using Byte = typename Bytes::value_type;
  const unsigned mask = masked ? 0x80 : 0;
  out.push_back(static_cast<Byte>(0x80 | opcode));
  int shift = -8;  // no extended length
  if (n < 126) {
    out.push_back(static_cast<Byte>(mask | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<Byte>(mask | 126));
    shift = 8;
  } else {
    out.push_back(static_cast<Byte>(mask | 127));
    shift = 56;
  }
  for (; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>((n >> shift) & 0xFF));
}

}  // namespace orvalin::net
