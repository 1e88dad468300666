#include "core/both_sides.hpp"

#include <algorithm>
#include <cstring>

namespace orvalin::core {

namespace {
using audio::FRAME_FLOAT_BYTES;
using audio::FRAME_SAMPLES;
constexpr std::chrono::milliseconds FRAME{audio::FRAME_MS};
constexpr std::chrono::milliseconds HALF_FRAME{audio::FRAME_MS / 2};
constexpr int MAX_SILENCE = 2 * static_cast<int>(BothSides::MAX_NEAR_HOLD);

void read_samples(const std::string& bytes, float* out) { std::memcpy(out, bytes.data(), FRAME_FLOAT_BYTES); }
}  // namespace

BothSides::BothSides(std::unique_ptr<asr::EchoCanceller> canceller) : canceller_(std::move(canceller)) {}

BothSides::time_point BothSides::FrameClock::place(time_point captured) {
  const time_point next = last + FRAME;
  const auto off = captured > next ? captured - next : next - captured;
  last = last == time_point{} || off > CLOCK_SLACK ? captured : next;
  return last;
}

void BothSides::add(audio::CaptureFrame frame) {
  if (frame.samples.size() != FRAME_FLOAT_BYTES) return;
  const bool stamped = frame.captured != time_point{};
  if (frame.source == SOURCE_SYSTEM) {
    if (stamped) {
      const time_point at = far_clock_.place(frame.captured);
      far_heard_until_ = std::max(far_heard_until_, at + FRAME);
      if (canceller_) {
        far_waiting_.push_back({at, frame.samples});
        if (far_waiting_.size() > MAX_FAR_WAITING) far_waiting_.pop_front();
      }
    } else if (canceller_) {
      float samples[FRAME_SAMPLES];
      read_samples(frame.samples, samples);
      canceller_->far_frame(samples);
    }
    mix_far_.push_back(frame.samples);
    sides_.push_back(std::move(frame));
    release_near(false);
  } else if (frame.source == SOURCE_MICROPHONE) {
    const time_point at = stamped ? near_clock_.place(frame.captured) : time_point{};
    held_near_.push_back({at, std::move(frame)});
    release_near(false);
  } else {
    return;
  }
  mix();
}

void BothSides::flush() {
  release_near(true);
  mix();
}

void BothSides::release_near(bool all) {
  while (!held_near_.empty()) {
    HeldFrame& held = held_near_.front();
    audio::CaptureFrame& f = held.frame;
    const bool unstamped = held.at == time_point{};
    // Heard up to the end of this frame on the far side, or waited long enough.
    const bool far_caught_up = held.at + FRAME <= far_heard_until_;
    const bool far_gone = far_heard_until_ + FAR_GONE < held.at;
    const bool waited = held_near_.size() > (far_gone ? MAX_NEAR_HOLD : MAX_STALL_HOLD);
    if (!(unstamped || far_caught_up || waited || (all && far_gone))) break;
    if (canceller_) {
      // The far end of the frame's time goes in just before it (what begins before its middle).
      if (!unstamped) feed_far_until(held.at + HALF_FRAME);
      float samples[FRAME_SAMPLES];
      read_samples(f.samples, samples);
      if (canceller_->near_frame(samples)) std::memcpy(f.samples.data(), samples, FRAME_FLOAT_BYTES);
    }
    mix_near_.push_back(f.samples);
    sides_.push_back(std::move(f));
    held_near_.pop_front();
  }
}

void BothSides::feed_far_until(time_point until) {
  static const float silence[FRAME_SAMPLES] = {};
  // From where the far end stands, but no further back than `MAX_SILENCE` frames (no far end yet,
  // or one that stopped long ago, needs no more than the canceller remembers).
  if (far_fed_until_ == time_point{} && !far_waiting_.empty()) far_fed_until_ = far_waiting_.front().at;
  far_fed_until_ = std::max(far_fed_until_, until - MAX_SILENCE * FRAME);
  float samples[FRAME_SAMPLES];
  while (far_fed_until_ < until) {
    // Late for a time the canceller already has (as silence): most of the frame lies in it.
    while (!far_waiting_.empty() && far_waiting_.front().at + HALF_FRAME < far_fed_until_) far_waiting_.pop_front();
    if (!far_waiting_.empty() && far_waiting_.front().at < far_fed_until_ + HALF_FRAME) {
      read_samples(far_waiting_.front().samples, samples);
      canceller_->far_frame(samples);
      far_fed_until_ = far_waiting_.front().at + FRAME;
      far_waiting_.pop_front();
    } else {
      canceller_->far_frame(silence);  // not come (yet): a gap, or a stall past the hold
      far_fed_until_ += FRAME;
    }
  }
}

void BothSides::mix() {
  while (!mix_far_.empty() || !mix_near_.empty()) {
    const bool both = !mix_far_.empty() && !mix_near_.empty();
    if (!both && mix_far_.size() <= MAX_MIX_WAIT && mix_near_.size() <= MAX_MIX_WAIT) break;
    float out[FRAME_SAMPLES] = {};
    float add[FRAME_SAMPLES];
    for (std::deque<std::string>* side : {&mix_far_, &mix_near_}) {
      if (side->empty()) continue;
      read_samples(side->front(), add);
      side->pop_front();
      for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) out[i] += add[i];
    }
    audio::CaptureFrame f;
    f.source = SOURCE_BOTH;
    f.samples.assign(reinterpret_cast<const char*>(out), FRAME_FLOAT_BYTES);
    mixed_.push_back(std::move(f));
  }
}

std::optional<audio::CaptureFrame> BothSides::next_side() {
  if (sides_.empty()) return std::nullopt;
  audio::CaptureFrame f = std::move(sides_.front());
  sides_.pop_front();
  return f;
}

std::optional<audio::CaptureFrame> BothSides::next_mix() {
  if (mixed_.empty()) return std::nullopt;
  audio::CaptureFrame f = std::move(mixed_.front());
  mixed_.pop_front();
  return f;
}

}  // namespace orvalin::core
