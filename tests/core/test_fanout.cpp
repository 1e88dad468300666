// The page fan-out over several writer lanes: every page gets every event whole and in each
// producer's order, a page that stops reading is dropped without holding up its lane, and the
// manager can go while pages are open and writes are under way. Past the handshake the page
// socket answers what a page may send (pings, a close, broken or oversized frames) and drops a
// page that stays silent.
#include "core/mobile_manager.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using orvalin::core::MobileConnectionManager;
using namespace std::chrono_literals;

namespace {

// A service loop on its own thread that accepts page sockets into a manager with `lanes` lanes.
class FanoutFixture {
 public:
  explicit FanoutFixture(std::size_t lanes, std::chrono::milliseconds idle = orvalin::net::PAGE_SOCKET_IDLE_TIMEOUT)
      : manager_(std::make_unique<MobileConnectionManager>(ioc_.get_executor(), lanes, idle)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept loop is queued before the thread starts, so run() finds work waiting and does not
    // return at once.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Port 0 in the constructor lets the system pick a free port, so clients have to ask for it
  // here.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Runs fn on the loop thread and blocks the caller until its result, or its exception, comes
  // back through the future. The tests reach the manager this way, which keeps its use on the
  // loop's single thread. Calling it from the loop thread itself would wait forever.
  template <class F>
  auto on_loop(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(ioc_, [&task] { task(); });
    return result.get();
  }
  // The order matters: on_loop needs a running loop, so the acceptor and the manager go first, on
  // the thread that uses them. Only then is the loop stopped and joined, before the members are
  // destroyed.
  ~FanoutFixture() {
    on_loop([this] {
      acceptor_.close();
      manager_.reset();
    });
    // Coroutines may still be waiting, so run() is told to return rather than left to run out of
    // work.
    ioc_.stop();
    thread_.join();
  }
  MobileConnectionManager& manager() { return *manager_; }
  std::map<std::size_t, int> pages_per_lane() {
    return on_loop([this] { return lanes_seen_; });
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in the destructor completes the pending accept with an error, which
      // ends the loop here.
      if (ec) co_return;
      // Each socket gets its own coroutine, so a client that is slow with its request does not
      // hold up the next accept.
      asio::co_spawn(ioc_, open_page(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> open_page(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    // The destructor may reset the manager while this coroutine waits for the request, hence the
    // second check after the co_await.
    if (ec || !manager_) co_return;
    auto page = manager_->adopt(std::move(stream));
    if (!page) co_return;
    // Only pages whose connect succeeds are counted. A lane without a page gets no entry, so the
    // size of the map is the number of lanes in use.
    if (co_await manager_->connect(page, req)) ++lanes_seen_[page->lane_index()];
  }

  // Declared first because the manager and the acceptor are built from it; it is also destroyed
  // after them.
  asio::io_context ioc_{1};
  std::unique_ptr<MobileConnectionManager> manager_;
  tcp::acceptor acceptor_;
  // Written by open_page on the loop thread and read through on_loop, so it needs no lock.
  std::map<std::size_t, int> lanes_seen_;
  std::thread thread_;
};

// A blocking page: it uses synchronous calls only, so its io_context is never run.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Client(unsigned short port, int rcvbuf = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    // The buffer is set between open and connect because TCP settles its window scaling while
    // connecting; a later change might not shrink the window as wanted.
    if (rcvbuf > 0) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/ws/mobile");
  }
  // Returns one whole message, however many frames it came in. A closed or broken connection
  // throws, which fails the test.
  json::value read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
};

// A page that speaks raw frames once Beast's client has done the opening handshake.
struct RawPage : Client {
  using Client::Client;
  tcp::socket& sock() { return ws.next_layer(); }
  // A client frame: masked, as the protocol wants unless `masked` is false.
  void send(unsigned first, std::string_view payload, bool masked = true) {
    // The caller supplies the entire first byte, FIN and reserved bits included, so that illegal
    // headers can be sent too.
    std::string f(1, static_cast<char>(first));
    const unsigned mask_bit = masked ? 0x80 : 0;
    // The length takes the shortest of three forms, high byte first. A masked payload of 300 bytes
    // gives 0xFE (mask bit and 126), then 0x01 and 0x2C.
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(mask_bit | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(mask_bit | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    // The four key bytes repeat over the payload: 'x' (0x78) at index 0 goes out as 0x78 ^ 0x11 =
    // 0x69.
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    asio::write(sock(), asio::buffer(f));
  }
  // The next frame from the service (never masked): its first byte and payload; nullopt at the end.
  std::optional<std::pair<unsigned, std::string>> next() {
    boost::system::error_code ec;
    unsigned char h[2];
    asio::read(sock(), asio::buffer(h), ec);
    // An orderly end and a reset both count as the end of the socket.
    if (ec) return std::nullopt;
    EXPECT_EQ(h[1] & 0x80, 0) << "a service frame is not masked";
    std::uint64_t n = h[1] & 0x7F;
    if (n >= 126) {
      unsigned char ext[8];
      // A length field of 126 means two more length bytes and 127 means eight, high byte first in
      // both cases.
      const std::size_t k = n == 126 ? 2 : 8;
      asio::read(sock(), asio::buffer(ext, k), ec);
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
    }
    std::string payload(n, '\0');
    asio::read(sock(), asio::buffer(payload), ec);
    if (ec) return std::nullopt;
    return std::pair<unsigned, std::string>{h[0], payload};
  }
};

// A close frame's status code, high byte first: 1000 is 0x03E8 and becomes the bytes 0x03 0xE8.
std::string code_of(std::uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

// Polls for about five seconds (250 × 20 ms) and looks once more after the last sleep. It is
// needed because a client's handshake can return before the manager's count shows the page.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(Fanout, EveryPageOnEveryLaneGetsEachProducersEventsInOrder) {
  FanoutFixture fx(3);
  std::vector<std::unique_ptr<Client>> pages;
  for (int i = 0; i < 10; ++i) pages.push_back(std::make_unique<Client>(fx.port()));
  ASSERT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 10; }));
  const auto lanes = fx.pages_per_lane();
  ASSERT_EQ(lanes.size(), 3u) << "pages are spread over every lane";
  // Ten pages spread evenly over three lanes make 4, 3 and 3, so no lane may hold fewer than
  // three.
  for (const auto& [lane, n] : lanes) EXPECT_GE(n, 3) << "lane " << lane;

  // Two producers on the loop, their broadcasts interleaved with each other and with the lanes' writes.
  constexpr int EVENTS = 300;
  // A thread of its own lets the pages be read while events are still being produced. Each loop
  // turn sends ten events per producer, leaving room for other work between turns.
  std::thread producers([&] {
    for (int i = 0; i < EVENTS; i += 10) {
      fx.on_loop([&fx, i] {
        for (int k = i; k < i + 10; ++k) {
          // The text grows from nothing at k = 0 to 4995 bytes at k = 135, then wraps to 32, so
          // large and small messages alternate with the short ones of "b".
          fx.manager().broadcast(json::object{{"p", "a"}, {"i", k}, {"text", std::string(k * 37 % 5000, 'x')}});
          fx.manager().broadcast(json::object{{"p", "b"}, {"i", k}});
        }
        return 0;
      });
    }
  });
  for (auto& page : pages) {
    std::map<std::string, std::int64_t> next{{"a", 0}, {"b", 0}};
    for (int n = 0; n < 2 * EVENTS; ++n) {
      const auto m = page->read();
      const std::string p(m.at("p").as_string());
      // Checks the order within each producer only; how "a" and "b" mix is left open. A lost,
      // repeated or swapped event shows up as a wrong index.
      ASSERT_EQ(m.at("i").as_int64(), next[p]) << "producer " << p;
      ++next[p];
    }
  }
  producers.join();
}

TEST(Fanout, StalledPageIsDroppedWhileItsLaneKeepsServingTheOthers) {
  FanoutFixture fx(2);
  Client stalled(fx.port(), 2048);  // never reads
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<Client>(fx.port()));
  ASSERT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 5; }));
  const std::string big(64 * 1024, 'x');
  // About 19 MB in total, far beyond the stalled page's small receive buffer. Reading each event
  // before sending the next keeps the readers at most one behind, so only the stalled page builds
  // up a backlog.
  for (int i = 0; i < 300; ++i) {
    fx.on_loop([&] {
      fx.manager().broadcast(json::object{{"i", i}, {"data", big}});
      return 0;
    });
    for (auto& r : readers) ASSERT_EQ(r->read().at("i").as_int64(), i) << "a reader starved";
  }
  EXPECT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 4; }));
}

TEST(Fanout, ManagerGoesWhilePagesAreOpenAndWritesUnderWay) {
  std::vector<std::unique_ptr<Client>> pages;
  {
    FanoutFixture fx(3);
    for (int i = 0; i < 6; ++i) pages.push_back(std::make_unique<Client>(fx.port()));
    ASSERT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 6; }));
    // Some 4 MB per page is queued in a single loop turn while no client reads, and the fixture is
    // destroyed right after.
    fx.on_loop([&] {
      for (int i = 0; i < 200; ++i) fx.manager().broadcast(json::object{{"i", i}, {"data", std::string(20000, 'y')}});
      return 0;
    });
  }
  // Every page sees its connection end once what reached it is read.
  for (auto& page : pages) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    while (!ec) {
      b.clear();
      page->ws.read(b, ec);
    }
    // How the end looks depends on how far the writes had come: a close frame, a plain end of
    // stream or a reset.
    EXPECT_TRUE(ec == beast::websocket::error::closed || ec == asio::error::eof ||
                ec == asio::error::connection_reset) << ec.message();
  }
}

TEST(Fanout, WhatAPageSendsIsAnsweredOrDroppedAndBrokenFramesEndTheSocket) {
  constexpr unsigned FIN = 0x80, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9;
  const std::size_t max = orvalin::core::MAX_PAGE_MESSAGE_BYTES;
  struct Case {
    std::string name;
    std::function<void(RawPage&)> send;
    std::optional<std::pair<unsigned, std::string>> answer;  // the frame the service answers with
    bool stays;                                             // else the socket ends after the answer
  };
  // Opcode 0xA is a pong, which must carry the ping's payload back. Close code 1009 means a
  // message too big and 1002 a protocol error. The answer to a close repeats its code but not the
  // reason text "bye".
  const std::vector<Case> cases = {
      {"ping", [](RawPage& p) { p.send(FIN | PING, "are you there"); }, {{FIN | 0xA, "are you there"}}, true},
      {"text and binary are dropped",
       [&](RawPage& p) {
         // No reply is expected, so the next frame the page sees must be the broadcast sent below.
         // The binary message has exactly the largest allowed size.
         p.send(FIN | TEXT, "{\"hello\":1}");
         p.send(FIN | BINARY, std::string(max, 'b'));
       },
       std::nullopt, true},
      {"a ping between the pieces of a message",
       [](RawPage& p) {
         // The first piece has no FIN and the last has opcode 0, a continuation. The ping must be
         // answered without disturbing the unfinished message.
         p.send(TEXT, std::string(300, 'a'));
         p.send(FIN | PING, "");
         p.send(FIN, std::string(300, 'a'));
       },
       {{FIN | 0xA, ""}}, true},
      {"close", [](RawPage& p) { p.send(FIN | CLOSE, code_of(1000) + "bye"); }, {{FIN | CLOSE, code_of(1000)}}, false},
      {"one byte over the message bound", [&](RawPage& p) { p.send(FIN | TEXT, std::string(max + 1, 'x')); },
       {{FIN | CLOSE, code_of(1009)}}, false},
      {"pieces over the bound together",
       [&](RawPage& p) {
         // Each piece fits on its own; for an even max they add up to max + 1, so the bound has to
         // cover the joined message.
         p.send(TEXT, std::string(max / 2, 'x'));
         p.send(FIN, std::string(max / 2 + 1, 'x'));
       },
       {{FIN | CLOSE, code_of(1009)}}, false},
      {"unmasked", [](RawPage& p) { p.send(FIN | TEXT, "x", false); }, {{FIN | CLOSE, code_of(1002)}}, false},
      {"unknown opcode", [](RawPage& p) { p.send(FIN | 0x3, "x"); }, {{FIN | CLOSE, code_of(1002)}}, false},
      {"reserved bit", [](RawPage& p) { p.send(FIN | 0x40 | TEXT, "x"); }, {{FIN | CLOSE, code_of(1002)}}, false},
      {"continuation with no message", [](RawPage& p) { p.send(FIN, "x"); }, {{FIN | CLOSE, code_of(1002)}}, false},
      {"control frame in pieces", [](RawPage& p) { p.send(PING, "x"); }, {{FIN | CLOSE, code_of(1002)}}, false},
  };
  FanoutFixture fx(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPage page(fx.port());
    // All cases share one fixture, so a count of exactly one also relies on the previous case's
    // page being gone, which the end of the loop body waits for.
    ASSERT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 1; }));
    c.send(page);
    if (c.answer) {
      const auto got = page.next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, c.answer->first);
      EXPECT_EQ(got->second, c.answer->second);
    }
    if (c.stays) {
      fx.on_loop([&] {
        fx.manager().broadcast(json::object{{"after", c.name}});
        return 0;
      });
      const auto event = page.next();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->first, FIN | TEXT);
      EXPECT_EQ(json::parse(event->second).at("after").as_string(), c.name);
      page.send(FIN | CLOSE, code_of(1000));
      // Reads past the answer to the close until the socket ends.
      while (const auto f = page.next()) {
      }
    } else {
      EXPECT_FALSE(page.next()) << "the socket ends after the answer";
    }
    EXPECT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 0; }));
  }
}

TEST(Fanout, SilentPageIsPingedThenDroppedWhileOneThatAnswersStays) {
  FanoutFixture fx(1, 2s);
  RawPage silent(fx.port());
  Client answering(fx.port());
  ASSERT_TRUE(eventually([&] { return fx.on_loop([&] { return fx.manager().count(); }) == 2; }));
  // Beast's client answers pings while it reads.
  std::promise<json::value> got;
  // read() returns only when a message arrives, so this thread keeps answering pings until the
  // broadcast below. That broadcast must come before the join, or the join would wait for a
  // message that never comes.
  std::thread reader([&] { got.set_value(answering.read()); });
  const auto ping = silent.next();
  ASSERT_TRUE(ping);
  // 0x89 is FIN with the ping opcode. The raw page reads the ping but never sends a pong.
  EXPECT_EQ(ping->first, 0x89u);
  EXPECT_FALSE(silent.next()) << "no answer to the ping: dropped";
  std::this_thread::sleep_for(3s);  // more than the idle time once more
  EXPECT_EQ(fx.on_loop([&] { return fx.manager().count(); }), 1u);
  fx.on_loop([&] {
    fx.manager().broadcast(json::object{{"still", true}});
    return 0;
  });
  reader.join();
  EXPECT_TRUE(got.get_future().get().at("still").as_bool());
}

}  // namespace
