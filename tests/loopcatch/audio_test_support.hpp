// Test support shared by the helper and supervisor tests: running a program with its output on
// pipes, a private PulseAudio server with a null sink as its default output, a spoken sentence
// played into it, and a level profile of captured samples.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace audiotest {

// A child process whose standard output and error are read into memory by `collect`.
class Child {
 public:
  // Runs argv[0] without a shell. Returns nullopt (with `error`) when it cannot be spawned.
  static std::optional<Child> spawn(const std::vector<std::string>& argv, std::string& error);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Reads both streams until they close or `timeout` passes; returns whether both closed.
  bool collect(std::chrono::milliseconds timeout);
  // Like collect, but returns as soon as `out` holds at least `bytes` bytes (true) as well.
  bool collect_until_out(std::size_t bytes, std::chrono::milliseconds timeout);
  // Waits for the exit up to `timeout`; the exit status, or -signal for a signal, or nullopt.
  // `usage`, when given, receives the child's resource use.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout, struct rusage* usage = nullptr);
  void signal(int sig) const;

  std::string out;
  std::string err;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// A PulseAudio server of our own, in a private runtime folder, started as in the test guide:
// `pulseaudio -n --exit-idle-time=-1 --load="module-null-sink sink_name=vsink"
// --load=module-native-protocol-unix`, but not daemonised: the test owns its process, which also
// dies with the test process however that ends.
// While it runs, PULSE_SERVER points this process (and so every child) at it.
class PrivatePulse {
 public:
  PrivatePulse() = default;
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  ~PrivatePulse();

  // nullopt when the server runs and answers; otherwise why it could not start.
  std::optional<std::string> start();
  void kill_server();
  const std::string& server() const { return server_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string server_;
  std::optional<std::string> previous_server_;
  pid_t pid_ = -1;
};

// Recording streams the current PulseAudio server has open, from any client
// (`pactl list short source-outputs`); -1 when pactl fails.
int recording_streams();

// Writes "espeak-ng -w" output of `sentence` to `wav_path`; returns an error text on failure.
std::optional<std::string> speak_to_file(const std::string& sentence, const std::string& wav_path);
// Plays the file into the sink "vsink" with paplay and waits for it to finish.
bool play_into_vsink(const std::string& wav_path);
// Seconds of audio in a WAV file written by espeak-ng, from its header.
double wav_seconds(const std::string& wav_path);

// Little-endian float32 bytes as samples (a trailing partial sample is ignored).
std::vector<float> as_samples(const std::string& bytes);

// Root-mean-square level of consecutive windows of `window` samples.
std::vector<double> window_levels(const std::vector<float>& samples, std::size_t window);

// The stretch of windows whose level exceeds `threshold`, from the first loud window to the last.
struct LoudSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool found = false;
};
LoudSpan loud_span(const std::vector<double>& levels, double threshold);

}  // namespace audiotest
