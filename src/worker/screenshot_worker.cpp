#include "worker/screenshot_worker.hpp"

#include "base/env.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "net/http_sync_client.hpp"
#include "net/multipart_encode.hpp"
#include "worker/hotkey.hpp"
#include "worker/image_encode.hpp"
#include "worker/parent_watch.hpp"
#include "worker/screen_grab.hpp"
#include "worker/shot_process.hpp"

#include <boost/json/parse.hpp>

#include <exception>

namespace orvalin::worker {
namespace {

std::string non_empty_env(const char* name) {
  auto v = env::get(name);
  return v ? *v : std::string();
}

}  // namespace

std::string hotkey_label() {
  std::string error;
  if (const auto chosen = configured_hotkey(error); chosen && hotkey_available(*chosen)) return chosen->label();
  return std::string(IS_MAC ? HOTKEY_MAC_LABEL : HOTKEY_WIN_LABEL);
}

std::string resolve_worker_port() {
  if (auto p = non_empty_env("MO_CLIENT_PORT"); !p.empty()) return p;
  if (auto p = non_empty_env("CLIENT_PORT"); !p.empty()) return p;
  return DEFAULT_PORT;
}

std::unique_ptr<SingletonLock> SingletonLock::acquire(unsigned short port) {
  std::unique_ptr<SingletonLock> lock(new SingletonLock());
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // Deliberately no SO_REUSEADDR: the port must be free for this to count as the only worker.
  lock->acceptor_.open(ip::tcp::v4(), ec);
  if (!ec) lock->acceptor_.bind({ip::make_address_v4("127.0.0.1"), port}, ec);
  if (!ec) lock->acceptor_.listen(1, ec);
  if (ec) {
    boost::system::error_code ignored;
    lock->acceptor_.close(ignored);
    return nullptr;
  }
  return lock;
}

UploadOutcome upload_screenshot(std::string_view jpeg, const std::string& port,
                                std::chrono::milliseconds timeout) {
  const std::string url = "http://127.0.0.1:" + port + "/api/screenshot";
  auto form = net::encode_multipart(
      {}, {net::MultipartFile{.name = "file", .filename = "screenshot.jpg", .content_type = "image/jpeg", .data = jpeg}});

  net::HttpSyncRequest rq;
  rq.method = "POST";
  rq.host = "127.0.0.1";
  rq.port = port;
  rq.target = "/api/screenshot";
  rq.content_type = form.content_type;
  rq.body = std::move(form.body);
  rq.timeout = timeout;
  rq.max_response_body = 1024 * 1024;
  auto res = net::http_sync_request(rq);

  UploadOutcome out;
  if (!res.completed) {
    out.text = res.error;
    return out;
  }
  if (res.status >= 400) {
    out.text = std::to_string(res.status) + " " + res.reason + " for url: " + url;
    return out;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(res.body, ec);
  if (ec) {
    out.text = "answer is not JSON (" + ec.message() + ")";
    return out;
  }
  out.ok = true;
  out.text = json_text::compact(value);
  return out;
}

ScreenshotWorker::ScreenshotWorker(WorkerOptions options) : options_(std::move(options)) {
  action_thread_ = std::thread([this] { action_loop(); });
}

ScreenshotWorker::~ScreenshotWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_shots_ = 0;
  }
  launcher_.cancel();
  wake_.notify_all();
  action_thread_.join();
}

std::string ScreenshotWorker::api_base() const { return "http://127.0.0.1:" + options_.port; }
std::string ScreenshotWorker::upload_url() const { return api_base() + "/api/screenshot"; }

void ScreenshotWorker::on_hotkey() {
  const auto now = std::chrono::steady_clock::now();
  if (last_shot_time_ && now - *last_shot_time_ < options_.min_interval) {
    log::info("截屏过于频繁，已忽略本次触发");
    return;
  }
  // Set before the grab, so a failed grab also starts a new interval.
  last_shot_time_ = now;
  {
    std::lock_guard lock(mutex_);
    // Accepted presses are at least a second apart, so this bound is only reached when shots
    // hang for half a minute; then the extra presses are dropped rather than piled up.
    if (waiting_shots_ >= MAX_WAITING_SHOTS) return;
    ++waiting_shots_;
  }
  wake_.notify_one();
}

bool ScreenshotWorker::service_answers() const {
  net::HttpSyncRequest rq;
  rq.method = "GET";
  rq.port = options_.port;
  rq.target = "/health";
  rq.timeout = SERVICE_POLL_TIMEOUT;
  rq.max_response_body = 4096;
  const auto res = net::http_sync_request(rq);
  return res.completed && res.status == 200;
}

void ScreenshotWorker::action_loop() {
  std::unique_lock lock(mutex_);
  // The first copy is started once the service answers: the client starts this worker before
  // its service, and a copy loading beside the service's start-up would slow both, while its
  // upload could not be taken any earlier. A press meanwhile is served at once all the same.
  const auto give_up = std::chrono::steady_clock::now() + SERVICE_WAIT;
  while (!stopping_ && waiting_shots_ == 0 && std::chrono::steady_clock::now() < give_up) {
    lock.unlock();
    const bool up = service_answers();
    lock.lock();
    if (up) break;
    wake_.wait_for(lock, SERVICE_POLL, [this] { return stopping_ || waiting_shots_ > 0; });
  }
  for (;;) {
    if (waiting_shots_ == 0 && !stopping_) {
      // Ready the copy for the next press while none is waiting. A failure is not logged here:
      // the press tries again and says what went wrong.
      lock.unlock();
      std::string ignored;
      launcher_.prepare(ignored);
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || waiting_shots_ > 0; });
    if (stopping_) return;
    --waiting_shots_;
    lock.unlock();
    capture_and_upload();
    lock.lock();
  }
}

void ScreenshotWorker::capture_and_upload() {
  log::info("开始截屏...");
  std::string error;
  if (!launcher_.shoot(error)) log::error("截屏失败: " + error);
}

void take_screenshot(const std::string& port, std::chrono::milliseconds upload_timeout) {
  try {
    Picture picture;
    std::string error;
    if (!grab_screen(picture, error)) {
      log::error("截屏失败: " + error);
      if (IS_MAC) print_mac_permission_hint(true, false);
      return;
    }

    EncodedPicture shot;
    if (!encode_screenshot(std::move(picture), shot, error)) {
      log::error("截图编码失败: " + error);
      return;
    }
    picture = Picture{};  // the raw frame is the bulk of the memory; free it before the upload

    log::info("截图尺寸: " + std::to_string(shot.size.width) + "x" + std::to_string(shot.size.height) +
              "，压缩后大小: " + std::to_string(shot.jpeg.size() / 1024) + " KB");
    log::info("正在上传到后端 http://127.0.0.1:" + port + "/api/screenshot ...");
    auto outcome = upload_screenshot(shot.jpeg, port, upload_timeout);
    if (outcome.ok) {
      log::info("上传成功，后端返回: " + outcome.text);
    } else {
      log::error("上传失败: " + outcome.text);
    }
  } catch (const std::exception& e) {
    log::error(std::string("截屏失败: ") + e.what());
  } catch (...) {
    log::error("截屏失败: unknown error");
  }
}

void print_mac_permission_hint(bool screen, bool accessibility) {
  if (screen) {
    log::warning("⚠️  截圖疑似無效 → 請授予【螢幕錄製】權限:系統設定 → 隱私權與安全性 → 螢幕錄製 → 勾選 Orvalin，然後重開 App。");
  }
  if (accessibility) {
    log::warning("⚠️  熱鍵無效 → 請授予【輔助使用】權限:系統設定 → 隱私權與安全性 → 輔助使用 → 勾選 Orvalin，然後重開 App。");
  }
}

namespace {

// Has the listener observe the key MO_SCREENSHOT_HOTKEY chooses and gives its label; a setting that
// names no key, or a key this system lacks, is warned about and the platform's own key stays.
std::string choose_hotkey(HotkeyListener& listener, std::string_view own_label) {
  std::string error;
  if (const auto chosen = configured_hotkey(error)) {
    if (listener.set_hotkey(*chosen)) return chosen->label();
    log::warning("⚠️  MO_SCREENSHOT_HOTKEY: this keyboard has no " + chosen->label() + " key; the hotkey stays " +
                 std::string(own_label));
  } else if (!error.empty()) {
    log::warning("⚠️  " + error + "; the hotkey stays " + std::string(own_label));
  }
  return std::string(own_label);
}

void run_mac_hotkey(ScreenshotWorker& worker) {
  std::string why;
  auto listener = open_hotkey_listener(why);
  if (!listener) {
    log::warning("⚠️  macOS 全局热键组件不可用(" + why +
                 ")，截屏快捷键已停用，音频面试不受影响；请确认安装包包含该组件");
    return;
  }
  const std::string label = choose_hotkey(*listener, HOTKEY_MAC_LABEL);
  log::info("按下快捷键 [" + label + "] 进行截屏并推送到助手 (macOS: Quartz event tap)");
  print_mac_permission_hint(true, true);
  std::string error;
  if (!listener->register_hotkey([&worker] { worker.on_hotkey(); }, error)) {
    log::warning("⚠️  macOS 熱鍵註冊/監聽失敗(多半是缺『輔助使用』權限): " + error);
    print_mac_permission_hint(false, true);
    return;
  }
  std::string detail;
  if (listener->run(detail) == HotkeyEnd::failed) {
    log::warning("⚠️  macOS 熱鍵註冊/監聽失敗(多半是缺『輔助使用』權限): " + detail);
    print_mac_permission_hint(false, true);
  }
}

void run_win_hotkey(ScreenshotWorker& worker) {
  std::string why;
  auto listener = open_hotkey_listener(why);
  if (!listener) {
    log::warning("⚠️  键盘热键组件不可用(" + why + ")，截屏快捷键已停用，音频面试不受影响");
    return;
  }
  const std::string label = choose_hotkey(*listener, HOTKEY_WIN_LABEL);
  log::info("按下快捷键 [" + label + "] 进行截屏并推送到助手");
  std::string error;
  if (!listener->register_hotkey([&worker] { worker.on_hotkey(); }, error)) {
    log::warning("⚠️  快捷键注册失败(可能缺少管理员权限): " + error);
    return;
  }
  std::string detail;
  switch (listener->run(detail)) {
    case HotkeyEnd::interrupted:
      log::info("收到中断信号，退出");
      break;
    case HotkeyEnd::failed:
      log::warning("⚠️  键盘监听已中断: " + detail);
      break;
    case HotkeyEnd::stopped:
      break;
  }
}

}  // namespace

int run_screenshot_worker() {
  log::set_style(log::Style::worker);
  if (auto how = env::get(SHOT_ENV); how && !how->empty()) {
    // A copy started by the worker for one shot (see shot_process.hpp): no lock, no hotkey.
    return run_shot_role(*how, resolve_worker_port());
  }
  auto lock = SingletonLock::acquire(SINGLETON_PORT);
  if (!lock) {
    log::warning("⚠️  已有截圖 worker 在執行 → 本實例直接退出(避免一次截兩張)");
    return 0;
  }
  if (!end_with_parent()) return 0;
  WorkerOptions options;
  options.port = resolve_worker_port();
  try {
    ScreenshotWorker worker(options);
    log::info("✅ 截屏 worker 已启动");
    log::info("后端地址: " + worker.api_base());
    if (IS_MAC) {
      run_mac_hotkey(worker);
    } else {
      run_win_hotkey(worker);
    }
  } catch (const std::exception& e) {
    log::error(std::string("截屏 worker 出错: ") + e.what());
  }
  log::info("截屏 worker 已退出");
  return 0;
}

}  // namespace orvalin::worker
