// HistoryKeeper: the user's choices and the history they govern, in one owner. It loads the
// preferences from the per-user folder, opens or closes the history database as they say, hands
// the chosen devices to device selection, and knows what the history page should be told when
// the history is not kept as asked (it could not be opened, storing fails, a damaged file was set
// aside).
//
// Usage (every call on the service's event loop):
//   HistoryKeeper history(executor, data_dir, device_choice);  // empty data_dir: nothing kept
//   history.load();                                  // preferences.json, then the history
//   history.recorder().question(text, "chatgpt");    // what the routes record
//   history.change(next, error);                     // the history page's settings
//   history.choose_devices(microphone, output, error);
//   history.problem();                               // for "/api/history"
#pragma once
#include "service/device_choice.hpp"
#include "service/history_recorder.hpp"
#include "service/history_store.hpp"
#include "service/preferences.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace orvalin::service {

class HistoryKeeper {
 public:
  // `devices` is kept in step with the chosen microphone and output; it must outlive the keeper.
  HistoryKeeper(boost::asio::any_io_executor executor, std::filesystem::path data_dir, DeviceChoice& devices);
  HistoryKeeper(const HistoryKeeper&) = delete;
  HistoryKeeper& operator=(const HistoryKeeper&) = delete;

  // Reads preferences.json (a damaged file turns the history off until the user chooses) and
  // applies it. Without a per-user folder the defaults stay, in memory only.
  void load();

  const Preferences& preferences() const { return preferences_; }
  // Saves `next` and only then makes it the preferences and applies it; false with `error`
  // (and nothing changed) when it cannot be saved.
  bool change(Preferences next, std::string& error);
  // The chosen microphone and output (none: the automatic choice), applied at once; false with
  // `error` when they are in use but could not be saved.
  bool choose_devices(std::optional<std::string> microphone, std::optional<std::string> output, std::string& error);

  // What "/api/history" reports as its "problem": null while all is well.
  std::optional<std::string> problem() const;

  HistoryStore& store() { return store_; }
  const HistoryStore& store() const { return store_; }
  HistoryRecorder& recorder() { return recorder_; }
  const HistoryRecorder& recorder() const { return recorder_; }

 private:
  // Applies the preferences and saves them (unless they came from a damaged file).
  bool apply(std::string& error);
  void use_preferences();
  std::filesystem::path preferences_file() const { return data_dir_ / "preferences.json"; }

  std::filesystem::path data_dir_;
  DeviceChoice& devices_;
  Preferences preferences_;
  HistoryStore store_;
  HistoryRecorder recorder_{store_};
  std::string error_;   // why the history is closed, when it should be open
  std::string notice_;  // what the user should know of it (a damaged file set aside)
};

}  // namespace orvalin::service
