/*
 * Supports the worker tests: it starts a virtual X server and child processes, draws known
 * pictures and reads key presses as an X client, records HTTP uploads on a loopback port, and
 * takes apart multipart bodies, /proc entries and JPEGs. A test starts the server first and hands
 * its display name to the X client and, through DISPLAY, to the programs it runs. What a child
 * prints goes to a temporary file, which can be searched while the child still runs. Uploads
 * arrive on the receiver's own thread and reach the test under a mutex and a condition variable.
 * Waiting for a child's exit, its output, a key or a port polls against a steady-clock deadline,
 * so an event that does not come ends in a failed check and not in a hang.
 */
#include "worker_fixtures.hpp"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace orvalin::worker::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The result points into the strings of argv, so argv must outlive it and stay unchanged until the
// spawn call has returned. The closing null marks the end of the list for exec. It serves for
// argument lists and for environments.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Copies this process's environment without the names in set or unset, then appends set. Dropping
// a name first keeps it from appearing twice, where the child might read the inherited value. A
// name in both lists ends up set.
std::vector<std::string> child_env(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// mkstemp creates the file, so two tests running at once get different names. The descriptor is
// closed because only the path is needed; removing the file is left to the caller.
std::string temp_path(const char* stem) {
  char tmpl[256];
  std::snprintf(tmpl, sizeof tmpl, "%s/%s-XXXXXX", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", stem);
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

// ---- Xvfb -------------------------------------------------------------------------------------

Xvfb::Xvfb(int width, int height) : width_(width), height_(height) {
  // Xvfb picks a free display number itself and writes it, followed by a newline, to this pipe.
  // That avoids guessing a number another server may hold, and the number's arrival shows that the
  // server is up.
  int fds[2];
  if (::pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays inheritable, so its descriptor number means the same in the child; the
  // read end was marked close-on-exec just above. With -noreset the server keeps its state when
  // its last client disconnects.
  const std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp", "-noreset"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    why_ = std::string("cannot start Xvfb: ") + std::strerror(rc);
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  const auto end = std::chrono::steady_clock::now() + 15s;
  // Reads one byte at a time up to the newline: "99\n" gives number "99" and display ":99". The
  // parent has closed its own write end, so if Xvfb dies early, read returns 0 and the loop ends
  // at once instead of after 15 seconds.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    why_ = "Xvfb did not report a display number";
    kill();
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { kill(); }

// Asks with SIGTERM, waits up to 100 x 20 ms = 2 s, then forces the end with SIGKILL. Resetting
// pid_ makes a later call do nothing, so a test may kill the server and the destructor may still
// run.
void Xvfb::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    // If the loop has already reaped the server, this call returns -1 and not 0, so no signal goes
    // to a pid that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

// ---- X client ---------------------------------------------------------------------------------

XClient::XClient(const std::string& display) { d_ = XOpenDisplay(display.c_str()); }

XClient::~XClient() {
  if (d_) XCloseDisplay(d_);
}

// The window must have StructureNotifyMask selected before it is mapped, or no MapNotify comes and
// the full 5 seconds pass. Other events stay in the queue.
void XClient::wait_mapped(unsigned long window) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d_, window, MapNotify, &ev)) return;
    std::this_thread::sleep_for(5ms);
  }
}

void XClient::show_picture(const std::vector<std::uint8_t>& rgb, int width, int height) {
  const int screen = DefaultScreen(d_);
  Visual* visual = DefaultVisual(d_, screen);
  const Window root = RootWindow(d_, screen);
  // 24-bit TrueColor in memory as B, G, R, pad (what Xvfb's default visual takes).
  char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    // The source is packed R, G, B: the pixel 10, 20, 30 is stored as 30, 20, 10, 0.
    data[i * 4 + 0] = static_cast<char>(rgb[i * 3 + 2]);
    data[i * 4 + 1] = static_cast<char>(rgb[i * 3 + 1]);
    data[i * 4 + 2] = static_cast<char>(rgb[i * 3 + 0]);
    data[i * 4 + 3] = 0;
  }
  // Zero bytes per line lets Xlib work out the row length from the width and the 32-bit padding.
  // The byte order is set by hand to match the layout written above, whatever the server's own
  // order is.
  XImage* img = XCreateImage(d_, visual, 24, ZPixmap, 0, data, width, height, 32, 0);
  img->byte_order = LSBFirst;
  Pixmap pm = XCreatePixmap(d_, root, width, height, 24);
  GC gc = XCreateGC(d_, pm, 0, nullptr);
  XPutImage(d_, pm, gc, img, 0, 0, 0, 0, width, height);
  XFreeGC(d_, gc);
  // Frees the pixel data along with the image, which is why data comes from malloc and is not
  // freed here.
  XDestroyImage(img);

  if (picture_window_) XDestroyWindow(d_, picture_window_);
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving or framing the window, so picture and screen coordinates
  // agree.
  attrs.override_redirect = True;
  // As the window's background, the picture is painted by the server itself, and this client needs
  // no code to redraw it.
  attrs.background_pixmap = pm;
  picture_window_ = XCreateWindow(d_, root, 0, 0, width, height, 0, 24, InputOutput, visual,
                                  CWOverrideRedirect | CWBackPixmap, &attrs);
  XSelectInput(d_, picture_window_, StructureNotifyMask);
  XMapRaised(d_, picture_window_);
  // False keeps queued events, so a MapNotify that has already arrived is still there for
  // wait_mapped.
  XSync(d_, False);
  wait_mapped(picture_window_);
  // The server keeps the pixmap as long as the window uses it as background; only this client's
  // name for it goes.
  XFreePixmap(d_, pm);
  XClearWindow(d_, picture_window_);
  // Waits until the server has handled the clear, so a grab over another connection made after
  // this sees the new picture.
  XSync(d_, False);
}

void XClient::show_quadrants(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The middle column and row belong to the right and bottom halves: at width 2880, x = 1439
      // is left and x = 1440 is right.
      const bool right = x >= width / 2, bottom = y >= height / 2;
      std::uint8_t r = 0, g = 0, b = 0;
      if (!right && !bottom) r = 255;
      if (right && !bottom) g = 255;
      if (!right && bottom) b = 255;
      if (right && bottom) r = g = b = 255;
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
  show_picture(rgb, width, height);
}

void XClient::open_focused_window() {
  const int screen = DefaultScreen(d_);
  focus_window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 20, 20, 200, 120, 0, BlackPixel(d_, screen),
                                      WhitePixel(d_, screen));
  XSelectInput(d_, focus_window_, KeyPressMask | StructureNotifyMask);
  XMapRaised(d_, focus_window_);
  XSync(d_, False);
  wait_mapped(focus_window_);
  // X answers with a BadMatch error when the focus goes to a window that is not viewable, so this
  // comes after wait_mapped.
  XSetInputFocus(d_, focus_window_, RevertToPointerRoot, CurrentTime);
  XSync(d_, False);
}

// seen_ grows over the life of the client, so count is the total since the window opened and not
// the number of new keys. On timeout the result is shorter than count, and callers check its size.
std::vector<unsigned long> XClient::key_presses(std::size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (seen_.size() < count && std::chrono::steady_clock::now() < end) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d_, focus_window_, KeyPress, &ev)) {
      char buf[8];
      KeySym sym = NoSymbol;
      // Applies the modifiers held at the press, so Shift with the slash key gives question.
      // Presses of the modifiers themselves are dropped below: ctrl+slash counts as one key,
      // slash.
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (!IsModifierKey(sym)) seen_.push_back(sym);
      continue;
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen_;
}

std::vector<std::uint8_t> busy_picture(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // A fixed seed gives the same picture in each run, so sizes and results can be compared.
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 2^32 by definition. The noise below takes the top byte, because
  // the low bits of such a generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Smooth gradient like a photo or a desktop background...
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      // Blue runs from 64 to 190 at 2880x1800, along the diagonal.
      p[2] = static_cast<std::uint8_t>((x + y) * 127 / (width + height) + 64);
      // ...a noisy band like a video frame...
      if (y > height / 3 && y < height / 2) {
        // At height 1800 the band covers rows 601 to 899. Averaging with the gradient keeps part
        // of the smooth picture under the noise.
        const std::uint8_t n = static_cast<std::uint8_t>(next() >> 24);
        p[0] = static_cast<std::uint8_t>((p[0] + n) / 2);
        p[1] = static_cast<std::uint8_t>((p[1] + n) / 2);
      }
      // ...and dark glyph-sized blocks like lines of text.
      if (y > height * 2 / 3 && (y / 14) % 2 == 0 && ((x / 7) * 31 + (y / 14) * 17) % 5 < 3) {
        // Each cell is 7 pixels wide and 14 high, and every second row of cells stays clear like
        // line spacing. Since 31 % 5 is 1, the remainder grows by one per cell: at y = 1204 it
        // runs 2, 3, 4, 0, 1, so three of every five cells are dark.
        p[0] = p[1] = p[2] = 20;
      }
    }
  }
  return rgb;
}

// ---- child processes --------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
             const std::vector<std::string>& env_unset) {
  // A file, unlike a pipe, cannot fill up and block the child, and it can be read again and again,
  // also after the child has ended.
  out_path_ = temp_path("worker-test-out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1. Both streams then share one file offset, so their
  // text lands in the order written and neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = c_argv(argv);
  auto env = child_env(env_set, env_unset);
  // Points into env, which therefore has to be a named variable that lives past the spawn.
  auto envp = c_argv(env);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // it must not be signalled. Otherwise the child is killed and reaped, which leaves no zombie
  // behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::remove(out_path_.c_str());
}

// Gives the exit code, -1 if a signal ended the child, or nullopt if it is still running or never
// started. The status is kept because waitpid can reap a child just once. A timeout of 0 still
// looks once, which lets a test ask whether the child is alive.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Child::output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  // One last look catches text written during the final sleep.
  return output().find(needle) != std::string::npos;
}

std::vector<std::string> Child::lines() const {
  std::vector<std::string> out;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True only for exit code 0. A program that is still running after 30 seconds is killed by the
// destructor of c.
bool run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set) {
  Child c(argv, env_set);
  if (!c.started()) return false;
  auto st = c.wait(30s);
  return st && *st == 0;
}

// ---- receiver ---------------------------------------------------------------------------------

struct Receiver::Impl {
  // Declared first and so destroyed last: the acceptor and the held sockets need it. It is never
  // run, since serve() uses blocking calls.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  // Connections left without an answer. Keeping them here holds them open, so the sender waits
  // instead of seeing a close.
  std::vector<tcp::socket> held;
};

Receiver::Receiver() : Receiver(Answer{}) {}

Receiver::Receiver(Answer answer) : impl_(new Impl), answer_(std::move(answer)) {
  impl_->acceptor.open(tcp::v4());
  // Port 0 lets the system choose a free one, which is read back below.
  impl_->acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because serve() uses the members set above. The socket is already listening, so
  // a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
  // Set before the connection below, so that serve() sees it as soon as accept returns. The thread
  // must be joined before impl_ is deleted, as it works on it to the end.
  impl_->stopping = true;
  {
    // Wake the blocking accept.
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
  }
  thread_.join();
  delete impl_;
}

// Takes one connection at a time and one request from each. Answers carry "Connection: close", so
// the next request comes over a new connection.
void Receiver::serve() {
  while (!impl_->stopping) {
    tcp::socket s(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(s, ec);
    if (impl_->stopping) return;
    if (ec) continue;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MB, which a large upload could pass.
    parser.body_limit(256 * 1024 * 1024);
    http::read(s, buf, parser, ec);
    if (ec) continue;
    auto& req = parser.get();
    if (req.method() == http::verb::get && req.target() == "/health") {
      // Health checks have their own counter and stay out of got_, so count() and wait_count() see
      // just the other requests.
      ++health_checks_;
      http::response<http::string_body> res{healthy_ ? http::status::ok : http::status::service_unavailable, 11};
      res.set(http::field::connection, "close");
      res.body() = R"({"ok":true})";
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
      continue;
    }
    // The parser ends with this round of the loop, so the fields are copied into strings and the
    // body is moved out.
    ReceivedRequest r{std::chrono::steady_clock::now(), std::string(req.method_string()), std::string(req.target()),
                      std::string(req[http::field::content_type]), std::move(req.body())};
    {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(r));
    }
    // Tests are woken before the answer is written. A test that returns from wait_count() may
    // therefore still have to wait for the sender to log the result.
    changed_.notify_all();
    if (answer_.never) {
      impl_->held.push_back(std::move(s));
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer_.status), 11};
    res.set(http::field::content_type, answer_.content_type);
    res.set(http::field::connection, "close");
    res.body() = answer_.body;
    res.prepare_payload();
    http::write(s, res, ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::size_t Receiver::count() const {
  std::lock_guard lock(mutex_);
  return got_.size();
}

std::vector<ReceivedRequest> Receiver::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can read it while the thread adds more.
  return got_;
}

bool Receiver::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if n requests are already there, and false if the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
}

// ---- multipart reading ------------------------------------------------------------------------

namespace {

// Finds one parameter of a header value, quoted or bare; nullopt if it is absent or its quote is
// not closed.
std::optional<std::string> param(const std::string& header, const std::string& name) {
  // name="value" or name=value, after a ';'.
  std::size_t pos = 0;
  while ((pos = header.find(name + "=", pos)) != std::string::npos) {
    // Without this, a search for name= would also match inside filename=, where the character
    // before it is "e".
    const bool starts = pos == 0 || header[pos - 1] == ';' || header[pos - 1] == ' ';
    pos += name.size() + 1;
    if (!starts) continue;
    if (pos < header.size() && header[pos] == '"') {
      const auto close = header.find('"', pos + 1);
      if (close == std::string::npos) return std::nullopt;
      return header.substr(pos + 1, close - pos - 1);
    }
    // With no further ';' the length becomes very large, and substr stops at the end of the
    // header.
    return header.substr(pos, header.find(';', pos) - pos);
  }
  return std::nullopt;
}

}  // namespace

// Reads strictly, so that a malformed upload fails the test: a wrong content type, a missing
// boundary, a header line without a colon or a part without a closing delimiter gives nullopt.
std::optional<std::vector<FormPart>> parse_form(const std::string& content_type, const std::string& body) {
  if (content_type.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto boundary = param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  if (body.compare(0, delim.size(), delim) != 0) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t pos = delim.size();
  for (;;) {
    // Two dashes after a delimiter end the body. Just one line break, or nothing, may follow them.
    if (body.compare(pos, 2, "--") == 0) {
      if (body.substr(pos + 2) != "\r\n" && body.size() != pos + 2) return std::nullopt;
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    FormPart part;
    std::istringstream heads(body.substr(pos, head_end - pos));
    for (std::string line; std::getline(heads, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      // Header names are compared without regard to case.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-disposition") {
        if (value.rfind("form-data", 0) != 0) return std::nullopt;
        auto n = param(value, "name");
        if (!n) return std::nullopt;
        part.name = *n;
        part.filename = param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    // Skips the blank line that ends the headers, "\r\n\r\n". The line break before the next
    // delimiter belongs to the delimiter and not to the data, so binary content comes out byte for
    // byte.
    const auto data_start = head_end + 4;
    const auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Moves past the line break and the delimiter, to where the loop expects "--" or "\r\n".
    pos = next + 2 + delim.size();
  }
}

// ---- processes ------------------------------------------------------------------------------

namespace {

// The fields of /proc/<pid>/stat after the command name: state, then the parent's pid.
bool read_stat(int pid, char& state, int& ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the last one
  // counts: "42 (a) b) S 7" gives state S and parent 7. For a process that is gone the text is
  // empty, and the result is false.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid);
}

}  // namespace

std::vector<int> child_processes(int pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    char state = 0;
    int ppid = 0;
    // A zombie has ended and just waits to be reaped, so it does not count as a child. A process
    // that ends during the scan fails read_stat and is left out.
    if (read_stat(std::stoi(name), state, ppid) && ppid == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie counts as ended, so this turns false even before the parent reaps the process.
bool process_running(int pid) {
  char state = 0;
  int ppid = 0;
  return read_stat(pid, state, ppid) && state != 'Z';
}

Resident resident_memory(int pid) {
  // The kernel gives these values in kB, so 1024 of them make one MB. Fields whose line is not
  // found keep their initial value.
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) r.rss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
    if (line.rfind("Pss:", 0) == 0) r.pss_mb = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
    for (const char* name : {"Private_Clean:", "Private_Dirty:"}) {
      const std::size_t n = std::strlen(name);
      // Sums two lines: 512 kB clean and 1536 kB dirty give 0.5 + 1.5 = 2.0. The max lifts a
      // negative starting value to 0 before the first addition.
      if (line.compare(0, n, name) == 0) r.private_mb = std::max(0.0, r.private_mb) + std::strtod(line.c_str() + n, nullptr) / 1024.0;
    }
  }
  return r;
}

// ---- ports and images -------------------------------------------------------------------------

unsigned short unused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind choose a free port, and getsockname reads it back. Nothing listens there
  // after the close, so a connection to it is refused.
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool wait_port_free(unsigned short port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Being able to bind is the test for a free port. The socket is closed at once, so the caller
    // or its child can take the port. The deadline is checked after the attempt, so even a zero
    // timeout tries once.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

// libjpeg's fatal errors jump back here instead of ending the test program.
struct JpegTrap {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_trap_exit casts it
  // to the whole JpegTrap.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps to the setjmp of the running
// decode or encode.
void jpeg_trap_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegTrap*>(c->err)->jump, 1); }
// Keeps libjpeg's messages out of the test output.
void jpeg_trap_quiet(j_common_ptr) {}

}  // namespace

// Plain libjpeg, apart from the worker's own codec.
std::optional<Decoded> decode_image(const std::string& file) {
  struct State {
    // Zeroed, so that destroying it is valid even if an error comes before the decoder is set up.
    jpeg_decompress_struct d{};
    JpegTrap trap{};
    ~State() { jpeg_destroy_decompress(&d); }
  };
  // Lives on the heap and is made before setjmp, so the pointer still holds after a jump and the
  // return that follows frees the decoder.
  auto st = std::make_unique<State>();
  st->d.err = jpeg_std_error(&st->trap.mgr);
  st->trap.mgr.error_exit = jpeg_trap_exit;
  st->trap.mgr.output_message = jpeg_trap_quiet;
  Decoded out;
  // Returns 0 when first called; a fatal error in any libjpeg call below comes back here with 1.
  if (setjmp(st->trap.jump)) return std::nullopt;
  jpeg_create_decompress(&st->d);
  jpeg_mem_src(&st->d, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&st->d, TRUE);
  jpeg_start_decompress(&st->d);
  // The output sizes are settled once jpeg_start_decompress has run, so they are read after it.
  out.width = static_cast<int>(st->d.output_width);
  out.height = static_cast<int>(st->d.output_height);
  out.bands = st->d.output_components;
  out.luma_sampling = {st->d.comp_info[0].h_samp_factor, st->d.comp_info[0].v_samp_factor};
  out.luma_quant_dc = st->d.quant_tbl_ptrs[0] ? st->d.quant_tbl_ptrs[0]->quantval[0] : 0;
  out.progressive = st->d.progressive_mode != 0;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  while (st->d.output_scanline < st->d.output_height) {
    // Rows are packed without padding: at 1728 pixels and 3 bands, row 2 starts at byte 2 x 1728 x
    // 3 = 10368.
    JSAMPROW row = &out.pixels[static_cast<std::size_t>(st->d.output_scanline) * out.width * out.bands];
    jpeg_read_scanlines(&st->d, &row, 1);
  }
  jpeg_finish_decompress(&st->d);
  return out;
}

// Expects height rows of width x bands bytes without padding. One band is written as greyscale,
// otherwise the pixels are taken as RGB. A libjpeg error gives an empty string.
std::string make_jpeg(int width, int height, int bands, const std::vector<std::uint8_t>& pixels, int quality) {
  struct State {
    jpeg_compress_struct c{};
    JpegTrap trap{};
    // Null with length 0 makes jpeg_mem_dest allocate the buffer with malloc and enlarge it as
    // needed. libjpeg does not free it, so the destructor does.
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    ~State() {
      jpeg_destroy_compress(&c);
      std::free(buf);
    }
  };
  auto st = std::make_unique<State>();
  st->c.err = jpeg_std_error(&st->trap.mgr);
  st->trap.mgr.error_exit = jpeg_trap_exit;
  st->trap.mgr.output_message = jpeg_trap_quiet;
  if (setjmp(st->trap.jump)) return {};
  jpeg_create_compress(&st->c);
  jpeg_mem_dest(&st->c, &st->buf, &st->len);
  st->c.image_width = static_cast<JDIMENSION>(width);
  st->c.image_height = static_cast<JDIMENSION>(height);
  st->c.input_components = bands;
  st->c.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&st->c);
  // TRUE limits the quantisation values to 8 bits, so low qualities still give a baseline file.
  jpeg_set_quality(&st->c, quality, TRUE);
  jpeg_start_compress(&st->c, TRUE);
  while (st->c.next_scanline < st->c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[static_cast<std::size_t>(st->c.next_scanline) * width * bands]);
    jpeg_write_scanlines(&st->c, &row, 1);
  }
  jpeg_finish_compress(&st->c);
  // len is final only after jpeg_finish_compress. The bytes are copied before st frees the buffer.
  return std::string(reinterpret_cast<const char*>(st->buf), st->len);
}

}  // namespace orvalin::worker::testing
