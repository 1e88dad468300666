#include "audio/helper/mac_system_capture.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/processes.hpp"

namespace orvalin::audio {

namespace fs = std::filesystem;

namespace {

bool exists_any(const fs::path& p) {
  std::error_code ec;
  // symlink_status: a dangling link is still an entry, like any other kind of file.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::optional<std::string> pick_helper(const std::optional<std::string>& setting,
                                       const std::vector<fs::path>& candidates) {
  if (setting && !setting->empty() && exists_any(*setting)) return *setting;
  for (const auto& c : candidates) {
    if (exists_any(c)) return c.string();
  }
  return std::nullopt;
}

std::optional<std::string> helper_path() {
  return pick_helper(env::get("MO_MAC_AUDIO_HELPER"), helper_candidates());
}

std::optional<StatusLine> scan_status_line(std::string_view raw) {
  std::string text(text::trim_ascii_space(utf8::drop_invalid(raw)));
  if (text.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(text);
  StatusLine line;
  line.permission = lower.find("permission") != std::string::npos ||
                    lower.find("declined") != std::string::npos || lower.find("tcc") != std::string::npos;
  line.text = std::move(text);
  return line;
}

}  // namespace orvalin::audio

namespace orvalin::audio {

struct MacSystemCapture::Shared {
  std::string name;
  std::vector<std::string> args;  // the helper's arguments: the source to record, when chosen
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> permission{false};
  HelperLocator locate;

  mutable std::mutex status_mutex;
  std::string last_status;  // the helper's newest non-blank status line

  // Frames go through this gate so that none is pushed once stop() has returned.
  std::mutex push_mutex;
  audio::FrameQueue* out_q = nullptr;  // null once stopped

  // The helper process, set once by the reader thread. The child reaps itself under its own lock,
  // so ending it never reaches a process id that has been handed to another process.
  mutable std::mutex proc_mutex;
  std::shared_ptr<platform::ChildProcess> child;

  void push(std::string frame) {
    std::lock_guard lock(push_mutex);
    if (out_q != nullptr) out_q->push(audio::CaptureFrame{name, std::move(frame)});
  }

  std::shared_ptr<platform::ChildProcess> helper() const {
    std::lock_guard lock(proc_mutex);
    return child;
  }

  bool exited() const {
    auto c = helper();
    return c && c->exited();
  }

  void terminate() {
    if (auto c = helper()) c->terminate();  // a failure is ignored: the helper may be ending anyway
  }
};

namespace {

void drain_stderr(std::shared_ptr<MacSystemCapture::Shared> shared, std::shared_ptr<platform::ChildProcess> child);

void run_reader(std::shared_ptr<MacSystemCapture::Shared> shared) {
  const auto path = shared->locate();
  if (!path) {
    log::error("loopcatch helper 不存在");
    return;
  }
  // Standard output carries the frames, standard error the status lines; the helper gets no other
  // descriptor of ours (a listening socket would otherwise outlive the service in it).
  platform::SpawnOptions options;
  options.capture_output = true;
  options.standard_streams_only = true;
  std::string why;
  std::shared_ptr<platform::ChildProcess> child = platform::ChildProcess::spawn(*path, shared->args, why, options);
  if (!child) {
    log::error("spawn loopcatch 失败: " + why);
    return;
  }
  {
    std::lock_guard lock(shared->proc_mutex);
    shared->child = child;
  }
  if (shared->stop_flag.load()) child->terminate();  // stopped while the helper was starting

  try {
    std::thread(drain_stderr, shared, child).detach();
  } catch (const std::system_error& e) {
    log::error(std::string("loopcatch status reader did not start: ") + e.what());
  }

  FrameCutter cutter;
  char buf[FRAME_BYTES];
  while (!shared->stop_flag.load()) {
    const auto n = child->read_output(buf, sizeof buf);
    if (n < 0) {
      log::error("读 loopcatch stdout 失败");
      break;
    }
    if (n == 0) break;  // end of stream: the helper ended or closed its output
    cutter.append(std::string_view(buf, static_cast<std::size_t>(n)),
                  [&](std::string frame) { shared->push(std::move(frame)); });
  }
  // Bytes short of a frame are dropped with the cutter.
  child->terminate();
  child->wait();
}

void drain_stderr(std::shared_ptr<MacSystemCapture::Shared> shared, std::shared_ptr<platform::ChildProcess> child) {
  StatusLineSplitter splitter;
  const auto on_line = [&](std::string_view raw) {
    auto line = scan_status_line(raw);
    if (!line) return;
    if (line->permission) shared->permission = true;
    log::info("[loopcatch] " + line->text);
    std::lock_guard lock(shared->status_mutex);
    shared->last_status = std::move(line->text);
  };
  char buf[1024];
  for (;;) {
    const auto n = child->read_error(buf, sizeof buf);
    if (n <= 0) break;
    splitter.append(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  splitter.finish(on_line);
}

}  // namespace

MacSystemCapture::MacSystemCapture(std::string name, std::optional<audio::AudioDeviceConfig> config,
                                   audio::FrameQueue& out_q, HelperLocator locate)
    : name_(std::move(name)), config_(config.value_or(audio::AudioDeviceConfig{})),
      shared_(std::make_shared<Shared>()) {
  shared_->name = name_;
  if (config_.device_name) shared_->args = {*config_.device_name};
  shared_->out_q = &out_q;
  shared_->locate = locate ? std::move(locate) : HelperLocator(helper_path);
}

MacSystemCapture::~MacSystemCapture() { stop(); }

void MacSystemCapture::start() {
  if (started_) return;
  started_ = true;
  try {
    std::thread(run_reader, shared_).detach();
  } catch (const std::system_error& e) {
    log::error(std::string("spawn loopcatch 失败: ") + e.what());
  }
}

void MacSystemCapture::stop() {
  shared_->stop_flag = true;
  {
    std::lock_guard lock(shared_->push_mutex);
    shared_->out_q = nullptr;
  }
  _kill();
}

void MacSystemCapture::_kill() { shared_->terminate(); }

std::optional<std::string> MacSystemCapture::last_error() const {
  if (shared_->permission.load()) return std::string(SCREEN_RECORDING_PERMISSION);
  return std::nullopt;
}

std::optional<std::string> MacSystemCapture::last_status_line() const {
  std::lock_guard lock(shared_->status_mutex);
  if (shared_->last_status.empty()) return std::nullopt;
  return shared_->last_status;
}

bool MacSystemCapture::helper_started() const { return shared_->helper() != nullptr; }

bool MacSystemCapture::exited() const { return shared_->exited(); }

std::optional<int> MacSystemCapture::helper_pid() const {
  auto c = shared_->helper();
  if (!c) return std::nullopt;
  return static_cast<int>(c->pid());
}

bool MacSystemCapture::permission_blocked() const { return last_error().has_value() || exited(); }

}  // namespace orvalin::audio
