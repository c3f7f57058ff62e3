#pragma once
// CronStore: every cron job of every session in one process-wide list, mirrored in `cron.json` in the
// data folder so that jobs outlive the process. Opened once at start-up, shared by the cron tools of
// every session and by the cron loop; every change is written back whole and wakes the loop.
//
//   auto store = CronStore::open(data_dir / "cron.json");          // never fails: problems are warnings
//   auto view = store->create_job(session, "0 9 * * MON-FRI", "standup notes", true);
//   store->delete_job(session, view->id);
//
// Locks: a save takes the save lock, then the state lock only while it renders the state as text; file work runs
// under the save lock alone, so two saves never overlap and the last one written carries every change
// made before it. No lock is held while a caller's function runs except `with_jobs`'s state lock.
// Log records use the target "corvane_tools::cron".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/notify.h"
#include "base/clock.h"
#include "base/ranked_mutex.h"
#include "base/time_fmt.h"
#include "tools/cron.h"

namespace corvane::tools {

// A job as the cron tools show it. `next` and `expires` are zoned local times in the RFC 9557 form.
struct CronJobView {
  std::string cron;
  std::string prompt;
  std::string next;
  std::optional<std::string> expires;  // recurring jobs only: 7 days after creation, to the second
  std::string id;
  bool recurring = true;

  friend bool operator==(const CronJobView&, const CronJobView&) = default;
};

struct CronJob {
  std::string cron;    // as the agent wrote it, untrimmed
  std::string prompt;
  CronSchedule schedule;
  std::string id;      // "cron_<n>"
  std::string session;
  time_fmt::Instant created_at;
  time_fmt::Instant next_due;  // the occurrence the job waits for; persisted
  time_fmt::Instant fire_at;   // the next delivery attempt: next_due except while a retry waits; not persisted
  nlohmann::json extra = nlohmann::json::object();  // members of the job's object this program does not know
  bool recurring = true;

  // `next` in `zone`; `expires` is created_at cut to the second plus 604,800 s.
  CronJobView view(const LocalZone& zone) const;
};

// What the state lock guards.
struct CronState {
  std::vector<CronJob> jobs;  // creation order; jobs read from the file keep its order
  std::uint64_t next_id = 0;
  nlohmann::json extra = nlohmann::json::object();  // the root's unknown members
};

class CronStore {
 public:
  // The most jobs one session may hold.
  static constexpr std::size_t kSessionCap = 32;
  // A recurring job lives this long after its creation.
  static constexpr std::int64_t kRecurringLifetimeSecs = 604'800;

  // Reads `path` (a missing file is an empty store without a log record; an unreadable or undecodable
  // one an empty store and a warning) and computes every job's next due time on `clock` in the local
  // zone. Writes nothing. `clock` must remain live while the store is in use.
  static std::shared_ptr<CronStore> open(std::filesystem::path path,
                                         std::shared_ptr<const Clock> clock = Clock::system());

  CronStore(const CronStore&) = delete;
  CronStore& operator=(const CronStore&) = delete;

  // Checks in the order syntax, never-matches, cap; then appends the job, saves (on the calling thread)
  // and notifies. The error is the text the agent reads.
  std::expected<CronJobView, std::string> create_job(std::string_view session, std::string_view cron,
                                                     std::string_view prompt, bool recurring);
  // Removes the session's jobs with exactly this id; saves and notifies when one went. True when one went.
  bool delete_job(std::string_view session, std::string_view id);
  // Removes every job of the session; saves and notifies when one went.
  void forget_session(std::string_view session);
  // The views of the session's jobs, in list order.
  std::vector<CronJobView> session_jobs(std::string_view session) const;

  // Writes the whole store to the file through "cron.json.tmp" (flushed, renamed over, folder flushed),
  // creating the folder when missing. A failure is logged and leaves the store and the old file alone.
  void save();

  // Runs `fn(CronState&)` under the state lock and returns its result: for the cron loop, which must not
  // save, notify or wait inside `fn`.
  template <class F>
  auto with_jobs(F&& fn) {
    std::lock_guard lock(state_mu_);
    return fn(state_);
  }
  // Notified after every change of the job list; keeps one notification for the next wait.
  async::Notify& changes() { return changes_; }

  const std::filesystem::path& path() const { return path_; }
  const Clock& clock() const { return *clock_; }

 private:
  CronStore(std::filesystem::path path, std::shared_ptr<const Clock> clock);
  void load();

  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  RankedMutex save_mu_{10, "cron save lock"};
  mutable RankedMutex state_mu_{20, "cron state lock"};
  CronState state_;
  std::string save_buffer_;  // guarded by save_mu_
  async::Notify changes_;
};

namespace cron_file {

// The decoded file: a failure is the JSON reader's text with its line and column.
struct PersistedJob {
  std::string id;
  std::string session;
  std::string cron;
  std::string prompt;
  bool recurring = true;
  std::string created_at;
  std::string next_due;
  nlohmann::json extra = nlohmann::json::object();
};
struct PersistedState {
  std::uint64_t next_id = 0;
  std::vector<PersistedJob> jobs;
  nlohmann::json extra = nlohmann::json::object();
};

// One JSON object and nothing after it but white space. A known member given twice, null for a known
// member, a wrong type or a missing required job member refuses the whole text; unknown members go to
// `extra`, the last of a repeated one kept.
std::expected<PersistedState, std::string> decode(std::string_view text);
// Two-space indented; known members first in their order, then `extra` by name; no final line feed.
std::string encode(const PersistedState& state);

}  // namespace cron_file

}  // namespace corvane::tools
