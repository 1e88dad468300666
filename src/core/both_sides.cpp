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

void BothSides::add(audio::CaptureFrame frame) {
  if (frame.samples.size() != FRAME_FLOAT_BYTES) return;
  if (frame.source == SOURCE_SYSTEM) {
    const bool stamped = frame.captured != std::chrono::steady_clock::time_point{};
    // Late for a time the canceller was given silence for: most of the frame lies in it.
    const bool silenced = stamped && frame.captured + HALF_FRAME < far_silenced_until_;
    if (canceller_ && !silenced) {
      float samples[FRAME_SAMPLES];
      read_samples(frame.samples, samples);
      canceller_->far_frame(samples);
    }
    if (stamped) far_heard_until_ = std::max(far_heard_until_, frame.captured + FRAME);
    mix_far_.push_back(frame.samples);
    sides_.push_back(std::move(frame));
    release_near(false);
  } else if (frame.source == SOURCE_MICROPHONE) {
    held_near_.push_back(std::move(frame));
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
    audio::CaptureFrame& f = held_near_.front();
    const bool unstamped = f.captured == std::chrono::steady_clock::time_point{};
    // Heard up to the end of this frame on the far side, or waited long enough.
    const bool far_caught_up = f.captured + FRAME <= far_heard_until_;
    if (!(all || unstamped || far_caught_up || held_near_.size() > MAX_NEAR_HOLD)) break;
    if (canceller_ && !unstamped && !far_caught_up) {
      // Its far end has not come: silence in its place, from where the far end stands (at most
      // the last `MAX_SILENCE` frames: no far end at all yet, or one that stopped long ago, needs
      // no more than the canceller remembers).
      static const float silence[FRAME_SAMPLES] = {};
      auto until = std::max({far_heard_until_, far_silenced_until_, f.captured + FRAME - MAX_SILENCE * FRAME});
      for (; until < f.captured + FRAME; until += FRAME) canceller_->far_frame(silence);
      far_silenced_until_ = until;
    }
    if (canceller_) {
      float samples[FRAME_SAMPLES];
      read_samples(f.samples, samples);
      if (canceller_->near_frame(samples)) std::memcpy(f.samples.data(), samples, FRAME_FLOAT_BYTES);
    }
    mix_near_.push_back(f.samples);
    sides_.push_back(std::move(f));
    held_near_.pop_front();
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
