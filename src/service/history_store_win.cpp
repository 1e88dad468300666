// The Windows build carries no SQLite yet: the history stays closed and says why.
#include "service/history_store.hpp"

namespace orvalin::service {

// Every call gives the answer of a store that never opened: open fails with a fixed reason, and
// the rest return zero, false or nothing, so callers need no Windows case of their own. Db is
// empty but must be complete before the constructor and destructor below, because unique_ptr needs
// the full type to delete it.
struct HistoryStore::Db {};

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() = default;

bool HistoryStore::open(const std::filesystem::path&, std::string& error) {
  error = "this Windows build keeps no history (it is built without SQLite)";
  return false;
}
bool HistoryStore::is_open() const { return false; }
void HistoryStore::close() {}
// 0 is the "no session" id, as ids of stored rows are never 0 here.
std::int64_t HistoryStore::begin_session(std::string_view, std::string_view, std::string_view, double) { return 0; }
std::int64_t HistoryStore::add_event(std::int64_t, const HistoryEvent&) { return 0; }
bool HistoryStore::update_text(std::int64_t, std::string_view, double) { return false; }
std::vector<HistorySession> HistoryStore::sessions(std::string_view, std::size_t) { return {}; }
std::optional<HistorySession> HistoryStore::session(std::int64_t) { return std::nullopt; }
std::vector<HistoryEvent> HistoryStore::events(std::int64_t) { return {}; }
bool HistoryStore::remove(std::int64_t) { return false; }
std::uint64_t HistoryStore::used_bytes() { return 0; }
int HistoryStore::prune(std::uint64_t, std::int64_t) { return 0; }

}  // namespace orvalin::service
