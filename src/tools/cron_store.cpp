#include "tools/cron_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "base/fd.h"
#include "base/fs_util.h"
#include "base/io_error.h"
#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/roads.h"
#include "base/json/writer.h"
#include "base/log/log.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kTarget = "corvane_tools::cron";

std::string field_quoted(std::string_view what, std::string_view key) {
  std::string out(what);
  out += '`';
  out += key;
  out += '`';
  return out;
}

}  // namespace

// --- the file ---------------------------------------------------------------------------------------------

namespace cron_file {

namespace {

using json::DecodeError;
using json::Reader;
using json::Result;
using json::Status;

// Reads the members of an object whose opening brace is next: `known` names the known keys in order and
// `read_known(i)` reads the value of key i; other members go to `extra`. `required` is a bit set over
// `known`.
template <std::size_t N, class ReadKnown>
Status read_members(Reader& r, std::string_view expecting, const std::array<std::string_view, N>& known,
                    std::uint32_t required, nlohmann::json& extra, ReadKnown&& read_known) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '{') return std::unexpected(r.invalid_type(expecting));
  TRY(r.enter());
  r.bump();
  auto body = [&]() -> Status {
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      const bool more = TRY(r.next_key(first, key));
      if (!more) break;
      const auto it = std::find(known.begin(), known.end(), key);
      if (it == known.end()) {
        // The key may live in the reader's scratch buffer, which the value's strings reuse.
        std::string name(key);
        TRY(r.colon());
        nlohmann::json value = TRY(json::de::json_value(r));
        extra[name] = std::move(value);
        continue;
      }
      const auto i = static_cast<std::size_t>(it - known.begin());
      if (seen & (1u << i))
        return std::unexpected(Reader::unplaced(DecodeError::Kind::DuplicateField, field_quoted("duplicate field ", key)));
      TRY(r.colon());
      TRY(read_known(i));
      seen |= 1u << i;
    }
    for (std::size_t i = 0; i < N; ++i)
      if ((required & (1u << i)) && !(seen & (1u << i)))
        return std::unexpected(
            Reader::unplaced(DecodeError::Kind::MissingField, field_quoted("missing field ", known[i])));
    return {};
  };
  Status result = body();
  r.leave();
  // The closing brace is consumed even after a failure, so that a refusal is placed after its object.
  Status end = r.end_object();
  if (result && !end) result = std::move(end);
  if (!result) {
    DecodeError e = std::move(result.error());
    r.place(e);
    return std::unexpected(std::move(e));
  }
  return {};
}

constexpr std::array<std::string_view, 7> kJobKeys = {"id",        "session",    "cron",    "prompt",
                                                      "recurring", "created_at", "next_due"};
constexpr std::array<std::string_view, 2> kRootKeys = {"next_id", "jobs"};

Status read_string_into(Reader& r, std::string& out) {
  out = TRY(json::de::string(r));
  return {};
}

Result<PersistedJob> read_job(Reader& r) {
  PersistedJob job;
  constexpr std::uint32_t kRequired = 0b1101111;  // all but "recurring"
  TRY(read_members(r, "struct PersistedJob", kJobKeys, kRequired, job.extra, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_string_into(r, job.id);
      case 1: return read_string_into(r, job.session);
      case 2: return read_string_into(r, job.cron);
      case 3: return read_string_into(r, job.prompt);
      case 4: job.recurring = TRY(json::de::boolean(r)); return {};
      case 5: return read_string_into(r, job.created_at);
      default: return read_string_into(r, job.next_due);
    }
  }));
  return job;
}

Status read_jobs(Reader& r, std::vector<PersistedJob>& jobs) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '[') return std::unexpected(r.invalid_type("a sequence"));
  TRY(r.enter());
  r.bump();
  bool first = true;
  for (;;) {
    const bool more = TRY(r.next_element(first));
    if (!more) break;
    jobs.push_back(TRY(read_job(r)));
  }
  r.leave();
  return r.end_array();
}

Result<PersistedState> read_state(Reader& r) {
  PersistedState state;
  TRY(read_members(r, "struct PersistedState", kRootKeys, 0, state.extra, [&](std::size_t i) -> Status {
    if (i == 0) {
      state.next_id = TRY(json::de::u64(r));
      return {};
    }
    return read_jobs(r, state.jobs);
  }));
  return state;
}

// A value of `extra` at nesting `depth`, indented as the rest of the file.
void append_value(std::string& out, const nlohmann::json& value, int depth) {
  std::string compact;
  json::Writer(compact).value(value);
  const std::string text = json::pretty(compact);
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  // Raw line feeds stand only between members and elements: inside strings they are escaped.
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out += indent;
    from = nl + 1;
  }
  out.append(text, from);
}

void append_extra(std::string& out, const nlohmann::json& extra, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    out += ",\n";
    out += indent;
    json::Writer(out).string(it.key());
    out += ": ";
    append_value(out, it.value(), depth);
  }
}

}  // namespace

// The file's text written straight in its indented form, one job at a time, so that a save makes no
// copy of the jobs and no second pass over the text.
class FileText {
 public:
  // Writes into `out` (emptied first), which must outlive this object.
  FileText(std::string& out, std::uint64_t next_id, std::size_t reserve) : out_(out) {
    out_.clear();
    out_.reserve(reserve);
    out_ += "{\n  \"next_id\": ";
    json::Writer(out_).u64(next_id);
    out_ += ",\n  \"jobs\": [";
  }

  void job(std::string_view id, std::string_view session, std::string_view cron, std::string_view prompt,
           bool recurring, std::string_view created_at, std::string_view next_due, const nlohmann::json& extra) {
    job_with(id, session, cron, prompt, recurring, extra, [&] { json::Writer(out_).string(created_at); },
             [&] { json::Writer(out_).string(next_due); });
  }

  // The store's own instants, written straight: their text holds nothing that needs escaping.
  void job(std::string_view id, std::string_view session, std::string_view cron, std::string_view prompt,
           bool recurring, time_fmt::Instant created_at, time_fmt::Instant next_due, const nlohmann::json& extra) {
    job_with(id, session, cron, prompt, recurring, extra, [&] { instant(created_at); }, [&] { instant(next_due); });
  }

  void finish(const nlohmann::json& extra) {
    out_ += jobs_ ? "\n  ]" : "]";
    append_extra(out_, extra, 1);
    out_ += "\n}";
  }

 private:
  template <class CreatedAt, class NextDue>
  void job_with(std::string_view id, std::string_view session, std::string_view cron, std::string_view prompt,
                bool recurring, const nlohmann::json& extra, CreatedAt&& created_at, NextDue&& next_due) {
    using namespace std::string_view_literals;
    out_ += jobs_++ ? ",\n    {\n"sv : "\n    {\n"sv;
    member("\"id\": "sv, id);
    member("\"session\": "sv, session);
    member("\"cron\": "sv, cron);
    member("\"prompt\": "sv, prompt);
    out_ += "      \"recurring\": "sv;
    out_ += recurring ? "true,\n"sv : "false,\n"sv;
    out_ += "      \"created_at\": "sv;
    created_at();
    out_ += ",\n      \"next_due\": "sv;
    next_due();
    append_extra(out_, extra, 3);
    out_ += "\n    }"sv;
  }

  // `key` comes quoted and followed by ": ".
  void member(std::string_view key, std::string_view value) {
    using namespace std::string_view_literals;
    out_ += "      "sv;
    out_ += key;
    json::Writer(out_).string(value);
    out_ += ",\n"sv;
  }

  void instant(time_fmt::Instant t) {
    out_ += '"';
    time_fmt::append_rfc3339(out_, t);
    out_ += '"';
  }

  std::string& out_;
  std::size_t jobs_ = 0;
};

std::expected<PersistedState, std::string> decode(std::string_view text) {
  auto state = json::decode_text(text, read_state);
  if (!state) return std::unexpected(state.error().message());
  return std::move(*state);
}

std::string encode(const PersistedState& state) {
  std::string out;
  FileText text(out, state.next_id, 384 * (state.jobs.size() + 1));
  for (const PersistedJob& j : state.jobs)
    text.job(j.id, j.session, j.cron, j.prompt, j.recurring, j.created_at, j.next_due, j.extra);
  text.finish(state.extra);
  return out;
}

}  // namespace cron_file

// --- the store --------------------------------------------------------------------------------------------

namespace {

void warn_store(std::string_view message, const std::filesystem::path& path) {
  log::warn(kTarget, message, {{"store", path.string()}});
}

// The whole file; none with no error when it does not exist.
std::expected<std::optional<std::string>, IoError> read_whole(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// N of an id "cron_<N>", when it is one.
std::optional<std::uint64_t> id_number(std::string_view id) {
  constexpr std::string_view kPrefix = "cron_";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return std::nullopt;
  std::uint64_t n = 0;
  const char* first = id.data() + kPrefix.size();
  const char* last = id.data() + id.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

std::filesystem::path temp_path_of(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension(".json.tmp");
  return tmp;
}

}  // namespace

CronJobView CronJob::view(const LocalZone& zone) const {
  CronJobView v;
  v.cron = cron;
  v.prompt = prompt;
  v.next = local_zone::render(ZonedTime{next_due, zone});
  if (recurring)
    v.expires = local_zone::render(ZonedTime{time_fmt::Instant{created_at.secs + CronStore::kRecurringLifetimeSecs, 0}, zone});
  v.id = id;
  v.recurring = recurring;
  return v;
}

CronStore::CronStore(std::filesystem::path path, std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::shared_ptr<CronStore> CronStore::open(std::filesystem::path path, std::shared_ptr<const Clock> clock) {
  std::shared_ptr<CronStore> store(new CronStore(std::move(path), std::move(clock)));
  store->load();
  return store;
}

void CronStore::load() {
  auto text = read_whole(path_);
  if (!text) {
    warn_store("could not read the cron store (" + text.error().message() + "); starting with no jobs", path_);
    return;
  }
  if (!*text) return;
  auto file = cron_file::decode(**text);
  if (!file) {
    warn_store("could not parse the cron store (" + file.error() + "); starting with no jobs", path_);
    return;
  }

  const ZonedTime now{time_fmt::instant_from(clock_->now_system()), LocalZone::current()};
  CronState state;
  state.next_id = file->next_id;
  state.extra = std::move(file->extra);
  for (cron_file::PersistedJob& stored : file->jobs) {
    // An id at or above next_id would be handed out again, and a delete would then take both jobs.
    if (const auto n = id_number(stored.id); n && *n >= state.next_id && *n != UINT64_MAX) state.next_id = *n + 1;

    auto schedule = CronSchedule::parse(stored.cron);
    if (!schedule) {
      log::warn(kTarget, "dropping persisted cron job with bad spec: " + schedule.error(), {{"id", stored.id}});
      continue;
    }
    const auto created_at = time_fmt::parse_rfc3339(stored.created_at);
    if (!created_at) {
      log::warn(kTarget, "dropping persisted cron job with bad created_at", {{"id", stored.id}});
      continue;
    }
    // Fires missed while the program was closed are not made up; a missed one-shot fires at once.
    std::optional<time_fmt::Instant> next;
    if (!stored.recurring) next = time_fmt::parse_rfc3339(stored.next_due);
    if (!next) {
      if (auto found = schedule->next_after(now)) next = found->instant;
    }
    if (!next) continue;

    CronJob job;
    job.cron = std::move(stored.cron);
    job.prompt = std::move(stored.prompt);
    job.schedule = *schedule;
    job.id = std::move(stored.id);
    job.session = std::move(stored.session);
    job.created_at = *created_at;
    job.next_due = *next;
    job.fire_at = *next;
    job.extra = std::move(stored.extra);
    job.recurring = stored.recurring;
    state.jobs.push_back(std::move(job));
  }
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

std::expected<CronJobView, std::string> CronStore::create_job(std::string_view session, std::string_view cron,
                                                              std::string_view prompt, bool recurring) {
  auto schedule = CronSchedule::parse(cron);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  const LocalZone zone = LocalZone::current();
  const time_fmt::Instant now = time_fmt::instant_from(clock_->now_system());
  const auto next = schedule->next_after(ZonedTime{now, zone});
  if (!next) return std::unexpected("`" + std::string(cron) + "` never matches any date (checked 8 years ahead)");

  CronJobView view;
  {
    std::lock_guard lock(state_mu_);
    const auto held = std::count_if(state_.jobs.begin(), state_.jobs.end(),
                                    [&](const CronJob& j) { return j.session == session; });
    if (static_cast<std::size_t>(held) >= kSessionCap)
      return std::unexpected(std::string(
          "this session already has 32 cron jobs; delete one with CronDelete first (CronList shows them)"));
    CronJob job;
    job.cron = std::string(cron);
    job.prompt = std::string(prompt);
    job.schedule = *schedule;
    job.id = "cron_" + std::to_string(state_.next_id++);
    job.session = std::string(session);
    job.created_at = now;
    job.next_due = next->instant;
    job.fire_at = next->instant;
    job.recurring = recurring;
    view = job.view(zone);
    state_.jobs.push_back(std::move(job));
  }
  save();
  changes_.notify_one();
  return view;
}

bool CronStore::delete_job(std::string_view session, std::string_view id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(state_mu_);
    removed = std::erase_if(state_.jobs, [&](const CronJob& j) { return j.id == id && j.session == session; });
  }
  if (removed == 0) return false;
  save();
  changes_.notify_one();
  return true;
}

void CronStore::forget_session(std::string_view session) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(state_mu_);
    removed = std::erase_if(state_.jobs, [&](const CronJob& j) { return j.session == session; });
  }
  if (removed == 0) return;
  save();
  changes_.notify_one();
}

std::vector<CronJobView> CronStore::session_jobs(std::string_view session) const {
  const LocalZone zone = LocalZone::current();
  std::vector<CronJobView> out;
  std::lock_guard lock(state_mu_);
  for (const CronJob& job : state_.jobs)
    if (job.session == session) out.push_back(job.view(zone));
  return out;
}

void CronStore::save() {
  std::lock_guard save_lock(save_mu_);
  // The copy of the state is its text, made under the state lock: work in memory only. The buffer is
  // kept from save to save (under the save lock), so a large store is not faulted in afresh each time.
  std::string& bytes = save_buffer_;
  {
    std::lock_guard lock(state_mu_);
    cron_file::FileText text(bytes, state_.next_id, 384 * (state_.jobs.size() + 1));
    for (const CronJob& job : state_.jobs)
      text.job(job.id, job.session, job.cron, job.prompt, job.recurring, job.created_at, job.next_due, job.extra);
    text.finish(state_.extra);
  }

  auto fail = [this](const IoError& e) { warn_store("could not persist cron jobs: " + e.message(), path_); };
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail(IoError{ec, "create folder " + path_.parent_path().string()});
  }
  const std::filesystem::path tmp = temp_path_of(path_);
  // A fixed name: a link planted there is refused rather than written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(IoError::from_errno(errno, "open " + tmp.string()));
  if (auto wrote = fs_util::write_all(fd, bytes, tmp); !wrote) {
    ::close(fd);
    return fail(wrote.error());
  }
  if (auto renamed = fs_util::durable_rename(fd, tmp, path_); !renamed) return fail(renamed.error());
}

}  // namespace corvane::tools
