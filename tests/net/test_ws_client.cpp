// The WebSocket client on its own: TLS verification and SNI, handshake headers, message bound,
// ordered sends from overlapping callers. The peer is a small Beast server in this file, over
// plain TCP or TLS with a certificate made for the test.
#include "loop_helpers.hpp"
#include "net/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using orvalin::net::WsClient;
using orvalin::testing::await;
using namespace std::chrono_literals;

// A self-signed certificate for the given subject-alternative names, e.g. "DNS:localhost".
struct TestCert {
  explicit TestCert(const std::string& san) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 counts versions from zero, so 2 means v3, the version that can carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so a handshake made right after construction falls
    // inside the window.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvalin test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it at the
    // end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the fields and the extension set above; a
    // later change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // A client context that trusts only this certificate.
  std::shared_ptr<ssl::context> trusting_client() const {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The certificate is its own issuer, so adding it to the store is enough to complete the
    // chain. The store takes its own reference, and the destructor still frees ours.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c->native_handle()), cert);
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Echo server on loopback, one thread; records the handshake request and the SNI name.
class EchoServer {
 public:
  explicit EchoServer(const TestCert* cert = nullptr) : tls_(ssl::context::tls_server) {
    if (cert) {
      SSL_CTX_use_certificate(tls_.native_handle(), cert->cert);
      SSL_CTX_use_PrivateKey(tls_.native_handle(), cert->key);
      use_tls_ = true;
    }
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which callers read back through port().
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Spawned before the thread starts, so run() finds work and does not return at once. The
    // socket is already listening, so a client may connect as soon as the constructor returns.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    // The thread uses the members of this object, so it must have ended before they are destroyed.
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Read by the server thread without the lock, so set it before a client connects.
  std::size_t big_reply = 0;  // a message of "big" asks for a reply of this many bytes
  std::atomic<bool> stop_reading{false};  // the server stops taking messages (a stuck peer)
  // Guards the strings and the list below, which the server thread writes while a test may read
  // them.
  std::mutex mu;
  std::string last_header;    // value of ngrok-skip-browser-warning
  std::string last_target;
  std::string last_sni;
  std::vector<std::string> got;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (use_tls_) {
        // Each connection gets a coroutine of its own, so the loop goes straight back to
        // accepting.
        asio::co_spawn(ioc_, serve(websocket::stream<beast::ssl_stream<beast::tcp_stream>>(std::move(sock), tls_), true),
                       asio::detached);
      } else {
        asio::co_spawn(ioc_, serve(websocket::stream<beast::tcp_stream>(std::move(sock)), false), asio::detached);
      }
    }
  }

  // Runs one connection: the TLS handshake if there is one, then the HTTP upgrade request, then
  // the WebSocket accept, then the echo loop. An error at any stage ends the coroutine, which
  // destroys the stream and so closes the connection.
  template <class Ws>
  asio::awaitable<void> serve(Ws ws, bool tls) {
    // Results come back as tuples with the error code first, so a failed operation leads to a
    // plain return instead of an exception.
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    // The plain stream has no handshake to call on its next layer, so this block must be left out
    // at compile time for that type.
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tok);
      if (hec) co_return;
      const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu);
      // SSL_get_servername gives null when the client sent no name; that is recorded as an empty
      // string.
      last_sni = sni ? sni : "";
    }
    (void)tls;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // The request is read by hand so that its header and target can be recorded before the
    // upgrade.
    auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buf, req, tok);
    if (rec) co_return;
    {
      std::lock_guard lock(mu);
      last_header = std::string(req["ngrok-skip-browser-warning"]);
      last_target = std::string(req.target());
    }
    // The request is handed over because it has already been taken off the socket; without it the
    // accept would wait for a second one.
    auto [aec] = co_await ws.async_accept(req, tok);
    if (aec) co_return;
    for (;;) {
      // The flag is looked at between messages only, so a read that has already started still
      // takes one more message after it is set.
      while (stop_reading) {
        asio::steady_timer pause(ioc_, 10ms);
        // Waiting on a timer instead of sleeping keeps the single server thread free for other
        // connections.
        co_await pause.async_wait(tok);
      }
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, tok);
      if (ec) co_return;
      std::string text = beast::buffers_to_string(b.data());
      {
        std::lock_guard lock(mu);
        got.push_back(text);
      }
      std::string reply = text == "big" ? std::string(big_reply, 'x') : text;
      // The reply takes the type of the message just read, so a binary message comes back binary
      // and a test can check the type as well as the bytes.
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), tok);
      if (wec) co_return;
    }
  }

  // Declared first and therefore destroyed last, since the acceptor and the pending coroutines
  // depend on it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  ssl::context tls_;
  bool use_tls_ = false;
  std::thread thread_;
};

TEST(WsClient, PlainLinkSendsHeadersAndEchoes) {
  EchoServer server;
  asio::io_context ioc;
  WsClient c(ioc.get_executor());
  WsClient::Options o;
  o.headers = {{"ngrok-skip-browser-warning", "1"}};
  const auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/client?token=abc";
  ASSERT_FALSE(await(ioc, c.open(url, o)));
  EXPECT_TRUE(await(ioc, c.send_text("hello")) == boost::system::error_code{});
  WsClient::Message m;
  ASSERT_FALSE(await(ioc, c.read(m)));
  EXPECT_EQ(m.data, "hello");
  EXPECT_FALSE(m.binary);
  {
    // The echo has been read, so the server is past the handshake that fills in these fields.
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.last_header, "1");
    EXPECT_EQ(server.last_target, "/ws/client?token=abc");
  }
  EXPECT_FALSE(await(ioc, c.close()));
  EXPECT_FALSE(c.is_open());
}

TEST(WsClient, OverlappingSendsGoOutWholeInCallOrder) {
  EchoServer server;
  asio::io_context ioc;
  auto c = std::make_shared<WsClient>(ioc.get_executor());
  ASSERT_FALSE(await(ioc, c->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/")));
  std::vector<std::string> sent;
  int finished = 0;
  for (int i = 0; i < 20; ++i) {
    // Large and small messages alternate so a second write would overtake a first if allowed.
    sent.push_back(std::string(i % 2 ? 10 : 300000, static_cast<char>('a' + i)));
    // Takes the index, not a reference to the string, because later push_backs may move the
    // elements. The coroutine first runs when the loop does, and by then the vector has stopped
    // growing.
    asio::co_spawn(ioc, [c, &sent, i]() -> asio::awaitable<boost::system::error_code> {
      co_return co_await c->send_text(sent[static_cast<std::size_t>(i)]);
    }, [&](std::exception_ptr, boost::system::error_code ec) { finished += !ec; });
  }
  // The count rises only for a clear error code, so reaching 20 means that no send returned an
  // error.
  ASSERT_TRUE(orvalin::testing::run_until(ioc, [&] { return finished == 20; }));
  // The server answers in the order it receives, so comparing the echoes in turn checks the order
  // on the wire.
  for (const auto& expected : sent) {
    WsClient::Message m;
    ASSERT_FALSE(await(ioc, c->read(m)));
    EXPECT_EQ(m.data, expected);
  }
}

// Binary messages sent together arrive as messages of their own, with every length form of the
// frame header (7-bit, 16-bit, 64-bit), in call order among the other senders' messages.
TEST(WsClient, MessagesSentTogetherArriveOneByOneInCallOrder) {
  EchoServer server;
  asio::io_context ioc;
  auto c = std::make_shared<WsClient>(ioc.get_executor());
  {
    // This client is never opened, so the send must report not_open.
    WsClient probe(ioc.get_executor());
    const std::string_view one[] = {"x"};
    EXPECT_EQ(await(ioc, probe.send_binaries(one)), orvalin::net::ws_error::code::not_open);
  }
  ASSERT_FALSE(await(ioc, c->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/")));
  struct Expected {
    std::string data;
    bool binary;
  };
  std::vector<Expected> expected;
  std::vector<std::vector<std::string>> groups;
  // 125 is the longest 7-bit length, 126 and 65535 are the ends of the 16-bit form, and 65536 is
  // the first to need 64 bits; 0 covers the empty message.
  const std::size_t sizes[] = {0, 1, 125, 126, 320, 65535, 65536, 70000};
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> group;
    for (std::size_t k = 0; k < 3; ++k) {
      // The 18 messages walk the eight sizes in a circle: group 2, message 2 gives (2 * 3 + 2) % 8
      // = 0, the first size again. Each size is therefore used at least twice.
      const std::size_t n = sizes[(static_cast<std::size_t>(i) * 3 + k) % std::size(sizes)];
      std::string m(n, '\0');
      // The content depends on position, message and group, so shifted or swapped data shows up.
      // Byte 3 of message 2 in group 1 is 21 + 2 + 31 = 54.
      for (std::size_t b = 0; b < n; ++b) m[b] = static_cast<char>(b * 7 + k + static_cast<std::size_t>(i) * 31);
      group.push_back(std::move(m));
    }
    groups.push_back(std::move(group));
  }
  int finished = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // A text message from another caller between every two groups.
    const std::string text = "text " + std::to_string(i);
    for (const auto& m : groups[i]) expected.push_back({m, true});
    expected.push_back({text, false});
    asio::co_spawn(ioc, [c, &groups, i]() -> asio::awaitable<boost::system::error_code> {
      // The views point into groups, which is complete before the first coroutine is spawned and
      // outlives the sends.
      std::vector<std::string_view> views(groups[i].begin(), groups[i].end());
      co_return co_await c->send_binaries(views);
    }, [&](std::exception_ptr, boost::system::error_code ec) { finished += !ec; });
    // The text is captured by value because the loop variable is gone by the time the coroutine
    // runs.
    asio::co_spawn(ioc, [c, text]() -> asio::awaitable<boost::system::error_code> {
      co_return co_await c->send_text(text);
    }, [&](std::exception_ptr, boost::system::error_code ec) { finished += !ec; });
  }
  // Six groups and six texts make 12 sends, although 24 messages are expected back.
  ASSERT_TRUE(orvalin::testing::run_until(ioc, [&] { return finished == 12; }));
  for (const auto& e : expected) {
    WsClient::Message m;
    ASSERT_FALSE(await(ioc, c->read(m)));
    EXPECT_EQ(m.binary, e.binary);
    EXPECT_TRUE(m.data == e.data) << "a message of " << e.data.size() << " bytes came back as " << m.data.size();
  }
  ASSERT_FALSE(await(ioc, c->close()));
  const std::string_view after[] = {"late"};
  EXPECT_TRUE(await(ioc, c->send_binaries(after))) << "nothing is sent once the link is closed";
}

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// A peer that pings without pause and stops reading for a while: the client's pongs, written
// while it reads, wait for its stuck write of many messages instead of cutting into a frame.
TEST(WsClient, PongsDoNotCutIntoMessagesSentTogether) {
  asio::io_context server_ioc;
  tcp::acceptor acceptor(server_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // This list and the failure code are plain variables of the server thread; the test reads them
  // only after joining it.
  std::vector<std::string> got;
  boost::system::error_code server_failure;
  std::atomic<bool> server_done{false};
  asio::co_spawn(server_ioc, [&]() -> asio::awaitable<void> {
    auto [aec, sock] = co_await acceptor.async_accept(tok);
    if (aec) co_return;
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
    auto [hec] = co_await ws->async_accept(tok);
    if (hec) co_return;
    // Both coroutines run on the one server thread, so a plain bool is enough. It is shared
    // because the pinging one may outlive the one that spawned it.
    auto pinging = std::make_shared<bool>(true);
    asio::co_spawn(server_ioc, [ws, pinging]() -> asio::awaitable<void> {
      while (*pinging) {
        auto [pec] = co_await ws->async_ping({}, tok);
        if (pec) co_return;
        asio::steady_timer t(ws->get_executor(), 1ms);
        co_await t.async_wait(tok);
      }
    }, asio::detached);
    asio::steady_timer pause(server_ioc, 300ms);  // the client's buffers fill meanwhile
    co_await pause.async_wait(tok);
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, tok);
      if (ec) {
        // A closed error is the normal end, brought about by the client's own close(); anything
        // else, such as a broken frame, is kept as the failure.
        if (ec != websocket::error::closed) server_failure = ec;
        break;
      }
      got.push_back(beast::buffers_to_string(b.data()));
    }
    *pinging = false;
    server_done = true;
  }, asio::detached);
  std::thread server_thread([&] { server_ioc.run(); });

  asio::io_context ioc;
  auto c = std::make_shared<WsClient>(ioc.get_executor());
  ASSERT_FALSE(await(ioc, c->open("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/")));
  asio::co_spawn(ioc, [c]() -> asio::awaitable<void> {
    WsClient::Message m;
    // The server sends only pings, so this loop is here to keep a read pending, without which no
    // pong would be written. It ends when a read fails, as it does after the close.
    while (!co_await c->read(m)) {
    }
  }, asio::detached);
  constexpr int GROUPS = 400, PER_GROUP = 32;
  std::vector<std::string> frames(PER_GROUP);
  bool sent_all = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (int g = 0; g < GROUPS; ++g) {
      // The strings are reused, which is allowed because the previous group's send has completed
      // before they are overwritten. Message 33 has g = 1 and k = 1: a thousand bytes of value 2,
      // then "33".
      for (int k = 0; k < PER_GROUP; ++k) frames[static_cast<std::size_t>(k)] = std::string(1000, static_cast<char>(g + k)) + std::to_string(g * PER_GROUP + k);
      std::vector<std::string_view> views(frames.begin(), frames.end());
      if (co_await c->send_binaries(views)) co_return;
    }
    sent_all = true;
    co_await c->close();
  }, asio::detached);
  // The outcome is stored and asserted only after the join, because a failing ASSERT returns at
  // once and destroying a thread that is still joinable ends the program.
  const bool ended = orvalin::testing::run_until(ioc, [&] { return server_done.load(); }, 30s);
  server_ioc.stop();
  server_thread.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(sent_all);
  EXPECT_FALSE(server_failure) << server_failure.message();
  // The size is asserted first so that the indexing below stays in range.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(GROUPS * PER_GROUP));
  for (int i = 0; i < GROUPS * PER_GROUP; ++i) {
    const int g = i / PER_GROUP, k = i % PER_GROUP;
    ASSERT_EQ(got[static_cast<std::size_t>(i)], std::string(1000, static_cast<char>(g + k)) + std::to_string(i)) << i;
  }
}

TEST(WsClient, IncomingMessageAboveTheBoundFailsTheLink) {
  EchoServer server;
  server.big_reply = 70000;
  asio::io_context ioc;
  WsClient c(ioc.get_executor());
  WsClient::Options o;
  // The bound is 65536 bytes, so the reply of 70000 exceeds it by 4464.
  o.max_message_bytes = 64 * 1024;
  ASSERT_FALSE(await(ioc, c.open("ws://127.0.0.1:" + std::to_string(server.port()) + "/", o)));
  ASSERT_FALSE(await(ioc, c.send_text("big")));
  WsClient::Message m;
  EXPECT_EQ(await(ioc, c.read(m)), websocket::error::message_too_big);
}

// Writes that complete keep the link however long they go on; one that stays stuck past the
// deadline fails it.
TEST(WsClient, WriteDeadlineFailsOnlyAStuckWrite) {
  EchoServer server;
  asio::io_context ioc;
  auto c = std::make_shared<WsClient>(ioc.get_executor());
  WsClient::Options o;
  o.write_timeout = 200ms;
  ASSERT_FALSE(await(ioc, c->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/", o)));
  const auto start = std::chrono::steady_clock::now();
  // 700 ms spans more than three deadlines of 200 ms, so a deadline counted from the opening of
  // the link, or left armed after a finished write, would show up here.
  while (std::chrono::steady_clock::now() - start < 700ms) {
    ASSERT_FALSE(await(ioc, c->send_binary("0123456789", 10))) << "a completed write never times out";
    // Keeps the loop turning between writes, so that a leftover timer would get its chance to
    // fire.
    orvalin::testing::run_for(ioc, 20ms);
  }
  server.stop_reading = true;
  // Taken by the read the server has already started; after it the server reads nothing more.
  ASSERT_FALSE(await(ioc, c->send_binary("last", 4)));
  const std::string big(64 * 1024 * 1024, 'b');  // far more than the socket buffers take
  const auto stuck = std::chrono::steady_clock::now();
  EXPECT_EQ(await(ioc, c->send_binary(big.data(), big.size()), 5000ms), orvalin::net::ws_error::code::write_timeout);
  const auto took = std::chrono::steady_clock::now() - stuck;
  // The lower limit sits slightly under the 200 ms deadline to leave room for timer rounding; the
  // upper one allows for a slow machine.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);
  server.stop_reading = false;
}

TEST(WsClient, UrlsItCannotOpen) {
  asio::io_context ioc;
  // No server is running, so each address has to fail on its own form; the last one has a valid
  // scheme but no host.
  const std::pair<std::string, orvalin::net::ws_error::code> cases[] = {
      {"http://127.0.0.1/ws", orvalin::net::ws_error::code::unsupported_scheme},
      {"not a url", orvalin::net::ws_error::code::invalid_url},
      {"ws:///path", orvalin::net::ws_error::code::invalid_url},
  };
  for (const auto& [url, code] : cases) {
    WsClient c(ioc.get_executor());
    EXPECT_EQ(await(ioc, c.open(url)), orvalin::net::ws_error::make_error_code(code)) << url;
  }
}

TEST(WsClient, TlsVerifiesThePeerAndSendsTheServerName) {
  // Both entries are needed: the first block connects by name and the second by address.
  TestCert cert("DNS:localhost,IP:127.0.0.1");
  EchoServer server(&cert);
  asio::io_context ioc;
  const auto port = std::to_string(server.port());

  {  // trusted certificate, matching name: open, SNI sent
    WsClient c(ioc.get_executor());
    WsClient::Options o;
    o.tls_context = cert.trusting_client();
    ASSERT_FALSE(await(ioc, c.open("wss://localhost:" + port + "/ws/client", o)));
    ASSERT_FALSE(await(ioc, c.send_text("over tls")));
    WsClient::Message m;
    ASSERT_FALSE(await(ioc, c.read(m)));
    EXPECT_EQ(m.data, "over tls");
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.last_sni, "localhost");
  }
  {  // an IP address is checked against the certificate's IP entries
    WsClient c(ioc.get_executor());
    WsClient::Options o;
    o.tls_context = cert.trusting_client();
    EXPECT_FALSE(await(ioc, c.open("wss://127.0.0.1:" + port + "/", o)));
  }
  {  // the system's CA store does not know the test certificate
    // No tls_context is set here, so the client falls back on its default trust, and the
    // self-signed certificate must be refused.
    WsClient c(ioc.get_executor());
    auto ec = await(ioc, c.open("wss://localhost:" + port + "/"));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(c.is_open());
  }
}

TEST(WsClient, TlsRefusesACertificateForAnotherName) {
  TestCert cert("DNS:elsewhere.example");
  EchoServer server(&cert);
  asio::io_context ioc;
  WsClient c(ioc.get_executor());
  WsClient::Options o;
  // The certificate itself is trusted, so the name mismatch is the only thing left to refuse it
  // for.
  o.tls_context = cert.trusting_client();
  EXPECT_TRUE(await(ioc, c.open("wss://localhost:" + std::to_string(server.port()) + "/", o)));
}

}  // namespace
