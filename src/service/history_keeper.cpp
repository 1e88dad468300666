/*
 * Keeps the preferences, the history database, the recorder and the device choice in step.
 * Loading, changing settings and choosing devices all end in use_preferences, which can run again
 * at any time because it opens the database only when it is closed. Nothing is read or opened
 * until load is called.
 */
#include "service/history_keeper.hpp"

#include "base/log.hpp"

namespace orvalin::service {

HistoryKeeper::HistoryKeeper(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                             DeviceChoice& devices)
    : data_dir_(std::move(data_dir)), devices_(devices) {
  recorder_.use_executor(std::move(executor));
}

void HistoryKeeper::load() {
  if (data_dir_.empty()) return;
  preferences_ = Preferences::load(preferences_file());
  if (preferences_.damaged) {
    notice_ = "preferences.json could not be read, so the history is off until you turn it on here";
    log::warning("⚠️ " + preferences_file().string() +
                 " could not be read; the history is off until it is turned on again on the history page");
  }
  std::string error;
  if (!apply(error)) log::warning("⚠️ " + error);
}

bool HistoryKeeper::change(Preferences next, std::string& error) {
  next.damaged = false;  // the user chose
  if (!data_dir_.empty() && !next.save(preferences_file(), error)) return false;
  preferences_ = std::move(next);
  // Only the notice about the preferences file is answered by a choice; one about a database set
  // aside stays. It is cleared first because use_preferences may set a new one.
  if (notice_.rfind("preferences.json", 0) == 0) notice_.clear();
  use_preferences();
  return true;
}

bool HistoryKeeper::choose_devices(std::optional<std::string> microphone, std::optional<std::string> output,
                                   std::string& error) {
  // Unlike change, this takes effect before it is saved, so a failed save leaves the new devices
  // in use. After a damaged file they stay in memory until change saves them.
  preferences_.microphone = std::move(microphone);
  preferences_.output = std::move(output);
  return apply(error);
}

bool HistoryKeeper::apply(std::string& error) {
  use_preferences();
  // A damaged file is left as it is until the user chooses (and is not taken for a choice).
  if (data_dir_.empty() || preferences_.damaged) return true;
  return preferences_.save(preferences_file(), error);
}

void HistoryKeeper::use_preferences() {
  // Comes before the folder check, so that device choices work without a folder too.
  devices_.set(preferences_.microphone, preferences_.output);
  if (data_dir_.empty()) {
    // A service without a per-user folder (a test's) keeps choices in memory and no history.
    error_ = "no per-user folder";
    recorder_.set_enabled(false);
    return;
  }
  // The preference is in MiB and the recorder takes bytes: 200 becomes 209715200.
  recorder_.set_max_bytes(preferences_.history_max_mb << 20);
  if (preferences_.history_enabled && !store_.is_open()) {
    const auto file = data_dir_ / "history.db";
    if (store_.open(file, error_)) {
      error_.clear();
      log::info("History kept in " + file.string());
      if (!store_.set_aside().empty()) {
        notice_ = "the history file was damaged: it was set aside as " + store_.set_aside().string() +
                  " and a new one was started";
        log::warning("⚠️ History: " + notice_);
      }
    } else {
      log::warning("⚠️ History is not kept: " + error_);
    }
  } else if (!preferences_.history_enabled) {
    store_.close();
  }
  recorder_.set_enabled(preferences_.history_enabled);
}

std::optional<std::string> HistoryKeeper::problem() const {
  // A closed database outranks the recorder's trouble, and a notice shows only when neither has
  // anything to report.
  if (preferences_.history_enabled && !store_.is_open()) return error_;
  if (std::string p = recorder_.problem(); !p.empty()) return p;
  if (!notice_.empty()) return notice_;
  return std::nullopt;
}

}  // namespace orvalin::service
