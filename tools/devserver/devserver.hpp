// The development answer server: a small stand-in for the remote answer server, speaking the
// same protocol over loopback. Used by the tests, by `scripts/run` when no server is configured,
// and by anyone working on the desktop without the real server.
//
// It answers questions with a short generated text (no language model), acknowledges
// screenshots, turns streamed PCM into `asr_result` messages that report stretches of sound (no
// speech recognition is claimed), keeps accounts and interview sessions in memory, and answers
// meeting uploads with a server-sent-events stream that reports the WAV's duration and level.
// Fault switches let tests break it on purpose. See README.md for the routes and messages.
//
// Threading: the server runs on its own io_context (one thread). Every public function is safe to
// call from any thread; actions on open connections are posted to the server's thread.
#pragma once
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::devserver {

// How /ws/client treats connections opened while the switch is set.
enum class SocketFault {
  none,
  refuse,  // the upgrade is answered 503
  hang,    // the upgrade request is read and never answered
  mute,    // the connection opens but is never read: pings go unanswered, messages unseen
  close,   // the connection opens and is closed at once with a normal closing handshake
};

// How POST /api/meeting/answer misbehaves.
struct SseFault {
  std::chrono::milliseconds delay{0};  // before the first event
  std::chrono::milliseconds stall{0};  // after the first event
  bool cut = false;                    // drop the connection after the first event
  int status = 200;                    // another status: a JSON error answer instead of the stream
};

struct DevServerOptions {
  std::string ws_token;            // when set, /ws/client needs ?token= with this value (or a sign-in token)
  bool require_login = false;      // /ws/client needs a token issued by this server's sign-in
  std::string meeting_key;         // when set, X-Meeting-Key must carry it
  std::chrono::milliseconds answer_delay{40};  // between the pieces of a streamed answer
  std::optional<std::pair<std::string, std::string>> demo_user;  // an account made at start
  bool verbose = true;             // one line per connection and message on stdout
};

// One message the server received on /ws/client.
struct Received {
  std::uint64_t connection = 0;  // 1 for the first connection, counting up
  bool binary = false;
  std::string type;              // the JSON "type" of a text message; empty for binary
  std::string text;              // the text frame as received (binary: empty)
  std::size_t size = 0;          // bytes of the frame
};

class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds (port 0: any free port). False with `error` on failure.
  bool listen(const std::string& address, unsigned short port, std::string& error);
  unsigned short port() const;

  void run();           // serves on the calling thread until `stop`
  void start_thread();  // serves on a thread of its own
  void stop();          // closes everything and ends `run` / joins the thread

  void set_socket_fault(SocketFault fault);
  void set_sse_fault(SseFault fault);
  void set_answer_delay(std::chrono::milliseconds delay);

  // Actions on every open /ws/client connection.
  void close_clients(std::uint16_t code = 1000, std::string reason = {});  // closing handshake
  void drop_clients();                                                     // TCP reset, no handshake
  void send_to_clients(const boost::json::object& message);
  void send_raw_to_clients(std::string text);  // any text frame, JSON or not

  // Records (bounded: the oldest go first).
  std::vector<Received> received() const;
  std::vector<std::chrono::steady_clock::time_point> attempts() const;  // each /ws/client upgrade request
  std::size_t open_connections() const;
  void clear_records();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

SocketFault parse_socket_fault(const std::string& text, bool& ok);

}  // namespace orvalin::devserver
