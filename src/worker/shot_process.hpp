// Each shot runs in a fresh copy of this program: "--screenshot-worker" with SHOT_ENV set in its
// environment, which grabs, encodes and uploads once and ends. The waiting worker thus never
// loads the image library and stays small however many shots it takes, and a fault in grabbing
// or decoding cannot take the hotkey down with it. The copy logs to the worker's own streams.
#pragma once
#include <chrono>
#include <string>

namespace orvalin::worker {

inline constexpr const char* SHOT_ENV = "ORVALIN_WORKER_SHOT";
// The grab may take 10 s and the upload 15 s; the rest is starting and encoding.
inline constexpr std::chrono::seconds SHOT_PROCESS_TIMEOUT{45};

// Runs one shot process and waits for it, ending it after `timeout`. False with `error` when it
// could not start or did not end normally (its own failures it logs itself and ends with 0).
bool run_shot_process(std::chrono::milliseconds timeout, std::string& error);

}  // namespace orvalin::worker
