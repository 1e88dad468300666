// The page fan-out over several writer lanes: every page gets every event whole and in each
// producer's order, a page that stops reading is dropped without holding up its lane, and the
// manager can go while pages are open and writes are under way.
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
#include <memory>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using orvalin::core::MobileConnectionManager;

namespace {

// A service loop on its own thread that accepts page sockets into a manager with `lanes` lanes.
class FanoutFixture {
 public:
  explicit FanoutFixture(std::size_t lanes)
      : manager_(std::make_unique<MobileConnectionManager>(ioc_.get_executor(), lanes)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  template <class F>
  auto on_loop(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(ioc_, [&task] { task(); });
    return result.get();
  }
  ~FanoutFixture() {
    on_loop([this] {
      acceptor_.close();
      manager_.reset();
    });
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
      if (ec) co_return;
      asio::co_spawn(ioc_, open_page(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> open_page(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec || !manager_) co_return;
    auto page = manager_->adopt(std::move(stream));
    if (!page) co_return;
    if (co_await manager_->connect(page, req)) ++lanes_seen_[page->lane_index()];
  }

  asio::io_context ioc_{1};
  std::unique_ptr<MobileConnectionManager> manager_;
  tcp::acceptor acceptor_;
  std::map<std::size_t, int> lanes_seen_;
  std::thread thread_;
};

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Client(unsigned short port, int rcvbuf = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/ws/mobile");
  }
  json::value read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
};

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
  for (const auto& [lane, n] : lanes) EXPECT_GE(n, 3) << "lane " << lane;

  // Two producers on the loop, their broadcasts interleaved with each other and with the lanes' writes.
  constexpr int EVENTS = 300;
  std::thread producers([&] {
    for (int i = 0; i < EVENTS; i += 10) {
      fx.on_loop([&fx, i] {
        for (int k = i; k < i + 10; ++k) {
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
    EXPECT_TRUE(ec == beast::websocket::error::closed || ec == asio::error::eof ||
                ec == asio::error::connection_reset) << ec.message();
  }
}

}  // namespace
