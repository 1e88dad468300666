// Fan-out load: event delivery latency from the answer-server link to N page sockets.
//
// The measured path is the one a generated answer takes: the development answer server (run here,
// in-process) sends a server message on /ws/client, the broadcaster under test hands it to every
// page on /ws/mobile, and the pages (also here) note when it arrives. Producer and pages share this
// process's steady clock, so no clock has to be synchronised. Two broadcasters are measured side by
// side, scenario by scenario, in one run:
//   - Orvalin: the real program, started as a child process on loopback with throw-away folders;
//   - a minimal Python broadcaster (reference_broadcaster.py) using the `websockets` module.
// Each has its own answer server, so only the one being measured carries traffic.
//
// Scenarios: 1, 10 and 100 reading pages, then 100 reading pages plus one page that stops reading
// (its receive buffer is made tiny so its backlog piles up on the broadcaster at once).
//
// Output: one markdown section on stdout; progress on stderr.
//
//   fanout_load --orvalin PATH --python /usr/bin/python3 --reference PATH/reference_broadcaster.py
//               [--seconds 10] [--rate 100] [--rounds 4]
#include "devserver.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void progress(const std::string& line) { std::cerr << "fanout: " << line << std::endl; }

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process, ended with SIGTERM (then SIGKILL) when this object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
        const std::vector<int>& cpus = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One reading page: records the latency of every measured event it receives.
struct Page {
  explicit Page(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::vector<double> latencies_ms;  // events with seq in the measured window
  std::vector<bool> seen;            // by seq
  std::atomic<std::uint64_t> received{0};  // read by the producer thread while it waits
  std::atomic<bool> failed{false};
};

std::optional<std::int64_t> member_int(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '"')) ++i;
  std::int64_t v = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i] - '0');
    ++i;
    any = true;
  }
  return any ? std::optional<std::int64_t>(v) : std::nullopt;
}

struct Broadcaster {
  std::string name;
  std::unique_ptr<orvalin::devserver::DevServer> answer_server;
  std::unique_ptr<Child> process;
  unsigned short page_port = 0;
  std::filesystem::path scratch;
};

bool connect_ws(websocket::stream<beast::tcp_stream>& ws, unsigned short port, int rcvbuf = 0) {
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.open(tcp::v4(), ec);
  if (ec) return false;
  if (rcvbuf > 0) {
    int v = rcvbuf;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/mobile", ec);
  return !ec;
}

// Waits until a page socket opens and the broadcaster's own link to its answer server is up.
bool wait_ready(Broadcaster& b, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  asio::io_context io;
  while (Clock::now() < end) {
    if (b.process && !b.process->running()) return false;
    websocket::stream<beast::tcp_stream> ws(io);
    if (b.answer_server->open_connections() >= 1 && connect_ws(ws, b.page_port)) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// CPU seconds this process has used so far (all its threads: readers, answer server, producer).
double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a child process has used so far, from /proc/PID/stat (utime + stime); 0 if unreadable.
double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  const auto close = line.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Which cores the load program and the broadcasters run on. The broadcasters take turns (only the
// one measured carries traffic), so they share one set; the load program (readers, answer servers,
// producer) gets the others. The idlest cores of the ones this process may use are taken first,
// since the machine may be shared.
struct Layout {
  std::vector<int> broadcaster, load;
  std::string text;
};

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Idle share of each cpu over `window`, from /proc/stat.
std::map<int, double> cpu_idle(std::chrono::milliseconds window) {
  auto sample = [] {
    std::map<int, std::pair<double, double>> busy_total;  // cpu -> (idle, total)
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
      std::istringstream in(line.substr(3));
      int cpu = 0;
      in >> cpu;
      double v = 0, total = 0, idle = 0;
      for (int i = 0; in >> v; ++i) {
        total += v;
        if (i == 3 || i == 4) idle += v;  // idle, iowait
      }
      busy_total[cpu] = {idle, total};
    }
    return busy_total;
  };
  const auto a = sample();
  std::this_thread::sleep_for(window);
  const auto b = sample();
  std::map<int, double> idle;
  for (const auto& [cpu, v] : b) {
    const auto it = a.find(cpu);
    if (it == a.end()) continue;
    const double dt = v.second - it->second.second;
    idle[cpu] = dt > 0 ? (v.first - it->second.first) / dt : 0;
  }
  return idle;
}

Layout pick_layout(bool pin) {
  Layout l;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) allowed.push_back(c);
  if (!pin || allowed.size() < 4) {
    l.text = std::to_string(allowed.size()) + " cores, not pinned" +
             (pin ? " (fewer than 4: the load program and the broadcaster share them)" : " (--pin off)");
    return l;
  }
  const auto idle = cpu_idle(std::chrono::milliseconds(500));
  std::stable_sort(allowed.begin(), allowed.end(), [&](int x, int y) {
    const auto ix = idle.count(x) ? idle.at(x) : 0, iy = idle.count(y) ? idle.at(y) : 0;
    return ix > iy;
  });
  // Orvalin's loop and its writer lanes; a broadcaster that uses fewer threads leaves some idle.
  const std::size_t b = std::clamp<std::size_t>(allowed.size() / 2, 2, 5);
  l.broadcaster.assign(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(b));
  l.load.assign(allowed.begin() + static_cast<std::ptrdiff_t>(b), allowed.end());
  double idle_b = 0, idle_l = 0;
  for (int c : l.broadcaster) idle_b += idle.count(c) ? idle.at(c) : 0;
  for (int c : l.load) idle_l += idle.count(c) ? idle.at(c) : 0;
  l.text = std::to_string(allowed.size()) + " cores; broadcaster on cpus " + cpu_list(l.broadcaster) + " (" +
           std::to_string(static_cast<int>(idle_b * 100 / static_cast<double>(l.broadcaster.size()))) +
           " % idle before the run), load program on cpus " + cpu_list(l.load) + " (" +
           std::to_string(static_cast<int>(idle_l * 100 / static_cast<double>(l.load.size()))) + " % idle)";
  return l;
}

struct Result {
  std::size_t pages = 0;
  bool stalled = false;
  std::vector<double> latencies_ms;  // every round's samples, pooled
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
  // CPU used over the measured stretch of every round, and that stretch's length.
  double load_cpu_s = 0, broadcaster_cpu_s = 0, wall_s = 0;
  double load_cpu_percent() const { return wall_s > 0 ? load_cpu_s / wall_s * 100 : 0; }
  // Broadcaster CPU per delivered event and page, in microseconds.
  double cpu_us_per_delivery() const {
    return latencies_ms.empty() ? 0 : broadcaster_cpu_s * 1e6 / static_cast<double>(latencies_ms.size());
  }
  double broadcaster_cpu_percent() const { return wall_s > 0 ? broadcaster_cpu_s / wall_s * 100 : 0; }
  std::uint64_t lost = 0;      // measured events a reading page never got
  std::size_t refused_at = 0;  // 1-based number of the first page the broadcaster refused; 0: none
  std::string error;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// One round of a scenario; its samples and losses are added to `r`.
// The pages are spread over `readers` threads, each with an event loop of its own.
void run_round(Broadcaster& b, std::size_t n_pages, bool with_stalled, double seconds, int rate, Result& r,
               int readers = 2) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < std::max(1, readers); ++i) loops.push_back(std::make_unique<asio::io_context>());
  asio::io_context& io = *loops[0];
  const int warmup_events = rate;  // one second
  const int measured_events = static_cast<int>(seconds * rate);
  const int total_events = warmup_events + measured_events;

  std::vector<std::unique_ptr<Page>> pages;
  for (std::size_t i = 0; i < n_pages; ++i) {
    auto p = std::make_unique<Page>(*loops[i % loops.size()]);
    if (!connect_ws(p->ws, b.page_port)) {
      r.error = "page " + std::to_string(i + 1) + " was refused";
      r.refused_at = i + 1;
      return;
    }
    p->seen.assign(static_cast<std::size_t>(total_events), false);
    p->latencies_ms.reserve(static_cast<std::size_t>(measured_events));
    pages.push_back(std::move(p));
  }
  // The stalled page: opens like the others, then never reads again.
  websocket::stream<beast::tcp_stream> stalled(io);
  if (with_stalled && !connect_ws(stalled, b.page_port, 2048)) {
    r.error = "the stalled page was refused";
    r.refused_at = n_pages + 1;
    return;
  }

  std::function<void(Page*)> read_next = [&](Page* p) {
    p->ws.async_read(p->buffer, [&, p](boost::system::error_code ec, std::size_t) {
      const std::int64_t arrived = now_ns();
      if (ec) {
        p->failed = true;
        return;
      }
      const auto data = p->buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      const auto seq = member_int(text, "\"bench_seq\"");
      const auto sent = member_int(text, "\"bench_t\"");
      if (seq && sent && *seq >= 0 && *seq < total_events) {
        ++p->received;
        p->seen[static_cast<std::size_t>(*seq)] = true;
        if (*seq >= warmup_events) p->latencies_ms.push_back(static_cast<double>(arrived - *sent) / 1e6);
      }
      p->buffer.clear();
      read_next(p);
    });
  };
  for (auto& p : pages) read_next(p.get());
  std::vector<std::thread> reader_threads;
  for (auto& loop : loops) reader_threads.emplace_back([&loop] { loop->run(); });

  // Let the greetings pass before the first event.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string padding(160, 'x');  // an answer piece of a few words plus JSON around it
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  double cpu0 = 0, child0 = 0;
  Clock::time_point t0;
  for (int seq = 0; seq < total_events; ++seq) {
    if (seq == warmup_events) {
      t0 = Clock::now();
      cpu0 = self_cpu_seconds();
      child0 = b.process ? process_cpu_seconds(b.process->pid()) : 0;
    }
    std::this_thread::sleep_until(next);
    next += period;
    json::object m;
    m["type"] = "answer_delta";
    m["answer_id"] = "bench";
    m["model"] = "chatgpt";
    m["delta"] = padding;
    m["bench_seq"] = seq;
    m["bench_t"] = now_ns();
    b.answer_server->send_to_clients(m);
  }
  // Stragglers: at most two seconds more.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < give_up) {
    bool all = true;
    for (auto& p : pages) {
      if (!p->failed && p->received < static_cast<std::uint64_t>(total_events)) all = false;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
  r.load_cpu_s += self_cpu_seconds() - cpu0;
  if (b.process) r.broadcaster_cpu_s += process_cpu_seconds(b.process->pid()) - child0;
  // Each page is closed on its own loop; a loop ends when its last read has failed.
  for (auto& p : pages) {
    asio::post(p->ws.get_executor(), [p = p.get()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(p->ws).socket().close(ec);
    });
  }
  asio::post(io, [&] {
    boost::system::error_code ec;
    beast::get_lowest_layer(stalled).socket().close(ec);
  });
  for (auto& t : reader_threads) t.join();

  for (auto& p : pages) {
    r.latencies_ms.insert(r.latencies_ms.end(), p->latencies_ms.begin(), p->latencies_ms.end());
    for (int s = warmup_events; s < total_events; ++s)
      if (!p->seen[static_cast<std::size_t>(s)]) ++r.lost;
  }
  // Give the broadcaster a moment to notice the closed sockets before the next round.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void finish(Result& r) {
  if (r.latencies_ms.empty()) return;
  r.max = *std::max_element(r.latencies_ms.begin(), r.latencies_ms.end());
  r.p50 = percentile(r.latencies_ms, 50);
  r.p90 = percentile(r.latencies_ms, 90);
  r.p99 = percentile(r.latencies_ms, 99);
}

constexpr int MAX_LADDER_RATE = 64000;  // the rate search's doubling stops below this

std::string fmt(double v, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::unique_ptr<orvalin::devserver::DevServer> start_answer_server() {
  orvalin::devserver::DevServerOptions o;
  o.verbose = false;
  auto s = std::make_unique<orvalin::devserver::DevServer>(o);
  std::string error;
  if (!s->listen("127.0.0.1", 0, error)) throw std::runtime_error("answer server: " + error);
  s->start_thread();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string orvalin, orvalin_before, python = "/usr/bin/python3", reference, node, node_reference, plot_data;
  double seconds = 10;
  double max_rate_seconds = 2;
  int rate = 100;
  int rounds = 4;
  int readers = 0;  // 0: from the layout
  int tries = 3;
  int nice = 0;  // 0: left as it is
  bool pin = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--orvalin") orvalin = v;
    else if (k == "--orvalin-before") orvalin_before = v;
    else if (k == "--python") python = v;
    else if (k == "--reference") reference = v;
    else if (k == "--seconds") seconds = std::clamp(std::atof(v.c_str()), 1.0, 600.0);
    else if (k == "--rate") rate = std::clamp(std::atoi(v.c_str()), 1, 10000);
    else if (k == "--rounds") rounds = std::clamp(std::atoi(v.c_str()), 1, 20);
    else if (k == "--readers") readers = std::clamp(std::atoi(v.c_str()), 1, 16);
    else if (k == "--node") node = v;
    else if (k == "--node-reference") node_reference = v;
    else if (k == "--plot-data") plot_data = v;
    else if (k == "--tries") tries = std::clamp(std::atoi(v.c_str()), 1, 10);
    else if (k == "--pin") pin = v != "off";
    else if (k == "--nice") nice = std::clamp(std::atoi(v.c_str()), -20, 19);
    else if (k == "--max-rate-seconds") max_rate_seconds = std::clamp(std::atof(v.c_str()), 0.0, 60.0);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  if (orvalin.empty() || reference.empty()) {
    std::cerr << "usage: fanout_load --orvalin PATH --reference reference_broadcaster.py [--python PATH] "
                 "[--orvalin-before PATH] [--node PATH --node-reference reference_broadcaster.js] [--seconds S] [--rate N] [--rounds R] "
                 "[--readers N] [--plot-data FILE] [--max-rate-seconds S (0: no search)] [--tries N] [--pin auto|off] "
                 "[--nice N]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // On a shared machine pinning alone gives no core of its own: the other work still runs there,
  // and every hop of an event (answer server, broadcaster, its lanes, the readers) waits its turn.
  // A priority given here is taken by every thread and child started later, the broadcasters
  // alike, so the figures are the programs' own rather than the machine's queue.
  std::string priority;
  if (nice != 0) {
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) priority = "; nice " + std::to_string(nice) + " for the load program and every broadcaster";
    else priority = "; nice " + std::to_string(nice) + " refused (" + std::strerror(errno) + "), left as it was";
  }
  // This process and every thread it starts from here on run on the load program's cores.
  Layout layout = pick_layout(pin);
  layout.text += priority;
  if (!layout.load.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : layout.load) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  if (readers == 0)
    readers = layout.load.empty() ? 2 : std::clamp(static_cast<int>(layout.load.size()) - 2, 2, 8);
  progress("layout: " + layout.text + "; " + std::to_string(readers) + " reader threads");

  std::vector<Broadcaster> targets;
  // Orvalin, and when given another build of it to compare with (its own folders: two instances
  // sharing them would take over from each other).
  auto start_orvalin = [&](const std::string& name, const std::string& binary) {
    Broadcaster b;
    b.name = name;
    b.answer_server = start_answer_server();
    b.page_port = free_port();
    b.scratch = std::filesystem::temp_directory_path() /
                ("orvalin-fanout-" + std::to_string(getpid()) + "-" + std::to_string(targets.size()));
    std::filesystem::create_directories(b.scratch / "bin");
    {
      std::ofstream stub(b.scratch / "bin" / "xdg-open");
      stub << "#!/bin/sh\n";
    }
    std::filesystem::permissions(b.scratch / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    const std::string dev = "127.0.0.1:" + std::to_string(b.answer_server->port());
    const char* path = std::getenv("PATH");
    b.process = std::make_unique<Child>(
        std::vector<std::string>{binary},
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", b.scratch.string()},
            {"XDG_STATE_HOME", b.scratch.string()},
            {"TMPDIR", b.scratch.string()},
            {"PATH", (b.scratch / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"MO_BIND_HOST", "127.0.0.1"},
            {"CLIENT_PORT", std::to_string(b.page_port)},
            {"MO_PORT_SCAN_SPAN", "0"},
            {"SERVER_WS_URL", "ws://" + dev + "/ws/client"},
            {"SERVER_HTTP_BASE", "http://" + dev}},
        layout.broadcaster);
    targets.push_back(std::move(b));
  };
  start_orvalin("Orvalin", orvalin);
  if (!orvalin_before.empty()) start_orvalin("Orvalin before", orvalin_before);
  // The reference broadcasters.
  if (!node.empty() && !node_reference.empty()) {
    Broadcaster b;
    b.name = "Node.js ws";
    b.answer_server = start_answer_server();
    b.page_port = free_port();
    b.process = std::make_unique<Child>(
        std::vector<std::string>{node, node_reference, "--port", std::to_string(b.page_port), "--server",
                                 "ws://127.0.0.1:" + std::to_string(b.answer_server->port()) + "/ws/client"},
        std::vector<std::pair<std::string, std::string>>{}, layout.broadcaster);
    targets.push_back(std::move(b));
  }
  {
    Broadcaster b;
    b.name = "Python websockets";
    b.answer_server = start_answer_server();
    b.page_port = free_port();
    b.process = std::make_unique<Child>(
        std::vector<std::string>{python, reference, "--port", std::to_string(b.page_port), "--server",
                                 "ws://127.0.0.1:" + std::to_string(b.answer_server->port()) + "/ws/client"},
        std::vector<std::pair<std::string, std::string>>{}, layout.broadcaster);
    targets.push_back(std::move(b));
  }
  for (auto& b : targets) {
    if (!wait_ready(b, std::chrono::seconds(20))) {
      std::cout << "### fan-out\n\nnot run: " << b.name << " did not come up (page socket and answer-server link) "
                << "within 20 s\n";
      return 1;
    }
    progress(b.name + " ready on port " + std::to_string(b.page_port));
  }

  struct Scenario {
    std::size_t pages;
    bool stalled;
    std::string label() const { return std::to_string(pages) + (stalled ? " + 1 stalled" : ""); }
  };
  std::vector<Scenario> scenarios_run;
  std::vector<std::vector<Result>> results(targets.size());
  // Each scenario in `rounds` rounds, the broadcasters taking turns, so that a burst of other work
  // on the machine falls on both rather than on one.
  const double round_seconds = seconds / rounds;
  // A group's scenarios also take turns round by round, so that the plain and stalled-page
  // variants of a load see the same stretch of machine time.
  auto run = [&](const std::vector<Scenario>& group) {
    const std::size_t first = results[0].size();
    for (const auto& s : group) {
      scenarios_run.push_back(s);
      for (std::size_t t = 0; t < targets.size(); ++t) {
        results[t].push_back(Result{});
        results[t].back().pages = s.pages;
        results[t].back().stalled = s.stalled;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t g = 0; g < group.size(); ++g) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
          Result& r = results[t][first + g];
          if (!r.error.empty()) continue;
          progress(targets[t].name + ": " + group[g].label() + " pages, round " + std::to_string(round + 1) + "/" +
                   std::to_string(rounds) + ", " + fmt(round_seconds, 1) + " s at " + std::to_string(rate) +
                   " events/s");
          run_round(targets[t], group[g].pages, group[g].stalled, round_seconds, rate, r, readers);
          if (!r.error.empty()) progress("  " + r.error);
        }
      }
    }
    for (auto& per_target : results)
      for (std::size_t i = first; i < per_target.size(); ++i) finish(per_target[i]);
  };
  run({{1, false}});
  run({{10, false}});
  run({{50, false}});
  run({{100, false}, {100, true}});
  // A broadcaster that caps its page sockets is also measured just under its cap, with and without
  // the stalled page, so the figures exist at the largest load it accepts.
  std::size_t cap = 0;
  for (const auto& r : results[0])
    if (r.refused_at > 0) cap = cap == 0 ? r.refused_at - 1 : std::min(cap, r.refused_at - 1);
  if (cap >= 2) run({{cap - 1, false}, {cap - 1, true}});
  const std::vector<Scenario>& scenarios = scenarios_run;

  // Highest sustained rate to 100 pages: each step a fresh round of 1 s warm-up and
  // `max_rate_seconds` measured; a try passes when no reading page loses an event and p99 < 50 ms,
  // and a step passes when one of its `tries` tries does (a busy moment of the shared machine fails
  // a try; it never makes one pass). The rate doubles from 100 until a step fails, then five
  // halvings (geometric) of the gap between the last pass and the first failure place the limit
  // within about 2 %. The failing step's CPU shares tell whether the broadcaster (near 100 % of
  // each core it can use) or the load program set the limit.
  struct MaxRate {
    std::string who;
    int readers = 0;
    int rate = 0;             // highest passing rate; 0: not even the first step passed
    int failed_at = 0;        // lowest failing rate; 0: the whole ladder passed
    std::string why_failed;   // of that failing step's last try
    double failed_cpu = 0, failed_load_cpu = 0;  // that try's broadcaster and load CPU %
    Result at;                // the highest passing step's figures
  };
  std::vector<MaxRate> max_rates;
  auto search = [&](std::size_t t, int with_readers) {
    MaxRate m;
    m.who = targets[t].name;
    m.readers = with_readers;
    auto step = [&](int r_events) {
      std::string why;
      double cpu = 0, load_cpu = 0;
      for (int attempt = 1; attempt <= tries; ++attempt) {
        Result r;
        progress(m.who + ": highest rate, 100 pages, " + std::to_string(r_events) + " events/s, " +
                 std::to_string(with_readers) + " reader threads, try " + std::to_string(attempt) + "/" +
                 std::to_string(tries));
        run_round(targets[t], 100, false, max_rate_seconds, r_events, r, with_readers);
        finish(r);
        why.clear();
        if (!r.error.empty()) why = r.error;
        else if (r.lost > 0) why = std::to_string(r.lost) + " events lost";
        else if (r.latencies_ms.empty()) why = "nothing arrived";
        else if (r.p99 >= 50) why = "p99 " + fmt(r.p99, 1) + " ms";
        if (why.empty()) {
          if (r_events > m.rate) {
            m.rate = r_events;
            m.at = std::move(r);
          }
          return true;
        }
        cpu = r.broadcaster_cpu_percent();
        load_cpu = r.load_cpu_percent();
        if (!r.error.empty()) break;  // a refusal does not change with another try
      }
      if (m.failed_at == 0 || r_events < m.failed_at) {
        m.failed_at = r_events;
        m.why_failed = why + (tries > 1 ? " in each of " + std::to_string(tries) + " tries" : "");
        m.failed_cpu = cpu;
        m.failed_load_cpu = load_cpu;
      }
      return false;
    };
    // Up to 51200 events/s: a broadcaster that gives a page several events in one write gets past
    // 25600 on a few cores.
    for (int r_events = 100; r_events <= MAX_LADDER_RATE; r_events *= 2)
      if (!step(r_events)) break;
    for (int i = 0; i < 5 && m.failed_at > 0 && m.rate > 0; ++i) {
      const int mid = static_cast<int>(std::lround(std::sqrt(double(m.rate) * m.failed_at)));
      if (mid <= m.rate || mid >= m.failed_at) break;
      step(mid);
    }
    max_rates.push_back(std::move(m));
  };
  if (max_rate_seconds > 0) {
    for (std::size_t t = 0; t < targets.size(); ++t) search(t, readers);
    search(0, readers * 2);
  }

  std::ostringstream out;
  out << "### fan-out\n\n"
      << "Method: `bench/fanout/fanout_load` runs the development answer server in-process and sends "
      << rate << " `answer_delta` server messages/s (about 300 bytes, each with a sequence number and its "
      << "send time) on the answer-server link; the broadcaster relays each to every page on `/ws/mobile`; "
      << "the pages (in the same process, spread over " << readers << " reader threads) take the arrival time, so latency = "
      << "answer server → broadcaster → page on one steady clock. Each scenario runs " << rounds
      << " rounds of 1 s warm-up + " << fmt(round_seconds, 1) << " s measured, Orvalin (the release binary) and "
      << "the references (a minimal Node.js broadcaster with the `ws` package looping over `wss.clients`, "
      << "`bench/fanout/reference_broadcaster.js`, and a minimal Python `websockets` broadcaster using `broadcast()`, "
      << "`bench/fanout/reference_broadcaster.py`) taking turns round by round (the plain and stalled-page variants of a load too); samples are pooled per scenario. "
      << (orvalin_before.empty() ? "" : "\"Orvalin before\" is another build of the program (`--orvalin-before`), in the same rounds. ")
      << "CPU columns: the share of one core the load program (readers, answer server, producer) and the "
      << "broadcaster used over the measured stretch (kernel accounting). "
      << "The stalled page sets a 2 KiB receive buffer and never reads; the percentiles are over the "
      << "reading pages only.\n\nLayout: " << layout.text << "; " << readers << " reader threads.\n\n"
      << "| pages | broadcaster | samples | p50 ms | p90 ms | p99 ms | max ms | events lost | load CPU % | "
         "broadcaster CPU % | broadcaster CPU µs per delivery | p50 ratio ref/Orvalin | p99 ratio ref/Orvalin |\n"
      << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const Result& r = results[t][i];
      out << "| " << scenarios[i].label() << " | " << targets[t].name << " | ";
      if (!r.error.empty()) {
        out << "not run: " << r.error << " | | | | | | | | | | |\n";
        continue;
      }
      out << r.latencies_ms.size() << " | " << fmt(r.p50, 3) << " | " << fmt(r.p90, 3) << " | " << fmt(r.p99, 3)
          << " | " << fmt(r.max, 2) << " | " << r.lost << " | " << fmt(r.load_cpu_percent(), 1) << " | "
          << fmt(r.broadcaster_cpu_percent(), 1) << " | " << fmt(r.cpu_us_per_delivery(), 1) << " | ";
      const Result& o = results[0][i];
      if (t >= 1 && o.error.empty() && o.p50 > 0 && o.p99 > 0)
        out << fmt(r.p50 / o.p50, 2) << "× | " << fmt(r.p99 / o.p99, 2) << "×";
      else
        out << " | ";
      out << " |\n";
    }
  }
  out << "\nA ratio above 1 means the reference is slower than Orvalin.\n";
  if (cap > 0)
    out << "\nOrvalin refused page socket " << cap + 1 << ": it serves at most " << cap
        << " page sockets at once, so the 100-page scenarios could not run against it; the last two rows "
           "measure both broadcasters with " << cap - 1 << " reading pages (plus the stalled one) instead.\n";
  if (!max_rates.empty()) {
    out << "\n#### highest sustained event rate to 100 pages\n\n"
        << "Every reading page gets every event and p99 < 50 ms; the rate doubles from 100 events/s until a step "
           "fails, then five geometric halvings of the gap between the last pass and the first failure (the limit "
           "within about 2 %); each step up to " << tries << " tries of 1 s warm-up + " << fmt(max_rate_seconds, 1)
        << " s measured, passing when one try passes. The last Orvalin row repeats the search with "
           "twice the reader threads: if the load program set the limit, that row would go higher. CPU per "
           "delivery: the broadcaster's CPU time (user + kernel) over the measured stretch divided by the events "
           "delivered to pages in it.\n\n"
        << "| broadcaster | reader threads | highest rate, events/s | deliveries/s | p99 ms there | load CPU % there | "
           "broadcaster CPU % there | broadcaster CPU µs per delivery there | first failing rate (why) | "
           "broadcaster / load CPU % at that rate |\n"
           "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& m : max_rates) {
      out << "| " << m.who << " | " << m.readers << " | " << m.rate << " | " << m.rate * 100 << " | "
          << (m.rate > 0 ? fmt(m.at.p99, 2) : "") << " | " << (m.rate > 0 ? fmt(m.at.load_cpu_percent(), 0) : "")
          << " | " << (m.rate > 0 ? fmt(m.at.broadcaster_cpu_percent(), 0) : "") << " | "
          << (m.rate > 0 ? fmt(m.at.cpu_us_per_delivery(), 1) : "") << " | "
          << (m.failed_at > 0 ? std::to_string(m.failed_at) + " (" + m.why_failed + ")" : "none: every step passed") << " | "
          << (m.failed_at > 0 ? fmt(m.failed_cpu, 0) + " / " + fmt(m.failed_load_cpu, 0) : "") << " |\n";
    }
  }
  if (!plot_data.empty()) {
    // One block per broadcaster (blank lines between, for gnuplot's `index`): pages p50 p90 p99 max.
    std::ofstream f(plot_data);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      f << "# " << targets[t].name << "\n";
      for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Result& r = results[t][i];
        if (scenarios[i].stalled || !r.error.empty() || r.latencies_ms.empty()) continue;
        f << scenarios[i].pages << " " << r.p50 << " " << r.p90 << " " << r.p99 << " " << r.max << "\n";
      }
      f << "\n\n";
    }
  }
  // Goals.
  auto find = [&](std::size_t t, std::size_t pages, bool stalled) -> const Result* {
    for (std::size_t i = 0; i < scenarios.size(); ++i)
      if (scenarios[i].pages == pages && scenarios[i].stalled == stalled && results[t][i].error.empty() &&
          !results[t][i].latencies_ms.empty())
        return &results[t][i];
    return nullptr;
  };
  out << "\n| goal | figure | met? |\n|---|---|---|\n";
  if (const Result* r = find(0, 100, false)) {
    out << "| p99 < 2 ms at 100 pages × " << rate << " events/s | " << fmt(r->p99, 3) << " ms | " << (r->p99 < 2 ? "yes" : "**NO**") << " |\n";
  } else if (const Result* rc = cap ? find(0, cap - 1, false) : nullptr) {
    out << "| p99 < 2 ms at 100 pages × " << rate << " events/s | not measurable: 100 pages refused; at " << cap - 1 << " pages p99 "
        << fmt(rc->p99, 3) << " ms | **NO** |\n";
  } else {
    out << "| p99 < 2 ms at 100 pages × " << rate << " events/s | not measured | **NO** |\n";
  }
  const Result* plain = find(0, 100, false);
  const Result* stall = find(0, 100, true);
  std::string at = "100 pages";
  if ((!plain || !stall) && cap >= 2) {
    plain = find(0, cap - 1, false);
    stall = find(0, cap - 1, true);
    at = std::to_string(cap - 1) + " reading pages";
  }
  if (plain && stall && plain->p99 > 0) {
    const double change = (stall->p99 - plain->p99) / plain->p99 * 100.0;
    // The concern is harm to the reading pages: a lower p99 with the stalled page is run-to-run noise.
    out << "| a stalled page makes the others' p99 worse by < 10 % | at " << at << ": " << fmt(plain->p99, 3)
        << " → " << fmt(stall->p99, 3) << " ms (" << (change >= 0 ? "+" : "") << fmt(change, 1) << " %"
        << (change < 0 ? ", lower: noise" : "") << ") | " << (change < 10 ? "yes" : "**NO**") << " |\n";
  } else {
    out << "| a stalled page makes the others' p99 worse by < 10 % | not measured | **NO** |\n";
  }
  std::uint64_t lost = 0;
  for (const auto& r : results[0]) lost += r.lost;
  // Sustained rate against each reference (the search with the usual reader count).
  const MaxRate* own = nullptr;
  for (const auto& m : max_rates)
    if (m.who == targets[0].name && m.readers == readers) own = &m;
  for (const auto& [who, times] : {std::pair<std::string, double>{"Node.js ws", 3.0}, {"Python websockets", 10.0}}) {
    const std::string goal = "highest sustained rate ≥ " + fmt(times, 0) + "× " + who;
    const MaxRate* ref = nullptr;
    for (const auto& m : max_rates)
      if (m.who == who) ref = &m;
    if (!own || !ref || own->rate == 0 || ref->rate == 0) {
      out << "| " << goal << " | not measured | **NO** |\n";
      continue;
    }
    const double ratio = double(own->rate) / ref->rate;
    // A ladder that ran out for Orvalin gives only a lower bound of the ratio.
    out << "| " << goal << " | " << own->rate << " vs " << ref->rate << " events/s: " << (own->failed_at ? "" : "≥ ")
        << fmt(ratio, 2) << "× | " << (ratio >= times ? "yes" : "**NO**") << " |\n";
  }
  out << "| no event lost by a reading page (Orvalin) | " << lost << " lost | " << (lost == 0 ? "yes" : "**NO**")
      << " |\n";
  std::cout << out.str() << std::flush;

  std::vector<std::filesystem::path> scratch;
  for (auto& b : targets) {
    b.answer_server->stop();
    if (!b.scratch.empty()) scratch.push_back(b.scratch);
  }
  targets.clear();
  for (const auto& dir : scratch) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
