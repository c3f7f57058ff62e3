#include "base/log/log.h"

#include "base/ascii.h"

#include "base/debug_text.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  int max_level;       // -1: off; else the least severe Level let through
};

struct Filter {
  int default_level = static_cast<int>(Level::info);
  std::vector<Directive> directives;  // sorted by target length, longest first
  int most_verbose = static_cast<int>(Level::info);

  int level_for(std::string_view target) const {
    for (const Directive& d : directives) {
      if (target.size() < d.target.size() || target.compare(0, d.target.size(), d.target) != 0) continue;
      if (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))
        return d.max_level;
    }
    return default_level;
  }
};

std::optional<int> parse_level(std::string_view s) {
  const std::string lower = ascii::to_lower(s);
  if (lower == "off") return -1;
  if (lower == "error") return static_cast<int>(Level::error);
  if (lower == "warn" || lower == "warning") return static_cast<int>(Level::warn);
  if (lower == "info") return static_cast<int>(Level::info);
  if (lower == "debug") return static_cast<int>(Level::debug);
  if (lower == "trace") return static_cast<int>(Level::trace);
  return std::nullopt;
}

struct State {
  std::mutex mu;  // guards filter replacement, logger set-up and the capture list
  std::shared_ptr<const Filter> filter = std::make_shared<Filter>();
  std::shared_ptr<spdlog::logger> console;
  std::vector<Capture*> captures;
};

State& state() {
  static State* s = new State();  // never destroyed: records may be written during exit
  return *s;
}

// The cheapest possible "is anything at this level wanted" check; -2 until the first initialisation.
std::atomic<int> g_most_verbose{-2};
std::atomic<bool> g_has_captures{false};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// spdlog's own level names ("warning", "critical") are not ours; this flag prints ours, padded to five.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::shared_ptr<spdlog::logger> make_console(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                           : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  // Not registered in spdlog's global registry: this logger belongs to the facade alone.
  auto logger = std::make_shared<spdlog::logger>("corvane", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

void install_filter(std::shared_ptr<const Filter> f) {
  State& s = state();
  std::lock_guard lock(s.mu);
  int verbose = f->most_verbose;
  s.filter = std::move(f);
  g_most_verbose.store(verbose, std::memory_order_release);
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void append_quoted(std::string& out, std::string_view v) { out += debug_text::quoted(v); }

}  // namespace

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string Value::to_string() const {
  char buf[32];
  switch (type_) {
    case Type::str: return std::string(s_);
    case Type::boolean: return u_ ? "true" : "false";
    case Type::i64: {
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      return std::string(buf, r.ptr);
    }
    case Type::u64: {
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      return std::string(buf, r.ptr);
    }
    case Type::f64: {
      auto r = std::to_chars(buf, buf + sizeof buf, d_);
      return std::string(buf, r.ptr);
    }
  }
  return {};
}

std::vector<std::string> set_filter(std::string_view spec) {
  auto f = std::make_shared<Filter>();
  std::vector<std::string> complaints;
  std::string_view rest = spec;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = ascii::trim(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          f->default_level = *lvl;
        } else if (item.find_first_of(" \t") == std::string_view::npos) {
          f->directives.push_back({std::string(item), static_cast<int>(Level::trace)});
        } else {
          complaints.push_back("unreadable log filter directive `" + std::string(item) + "`");
        }
      } else {
        std::string_view target = ascii::trim(item.substr(0, eq));
        auto lvl = parse_level(ascii::trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) {
          complaints.push_back("unreadable log filter directive `" + std::string(item) + "`");
        } else {
          f->directives.push_back({std::string(target), *lvl});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::stable_sort(f->directives.begin(), f->directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // A later directive for the same target overrides an earlier one.
  for (std::size_t i = 0; i < f->directives.size(); ++i)
    for (std::size_t j = i + 1; j < f->directives.size(); ++j)
      if (f->directives[j].target == f->directives[i].target) f->directives[i].max_level = f->directives[j].max_level;
  f->most_verbose = f->default_level;
  for (const Directive& d : f->directives) f->most_verbose = std::max(f->most_verbose, d.max_level);
  install_filter(std::move(f));
  return complaints;
}

namespace {

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

std::vector<std::string> filter_from_env() {
  const char* spec = std::getenv("CORVANE_LOG");
  return set_filter(spec && spec[0] != '\0' ? spec : "info");
}

// The first record sets up the console and, unless a filter was set explicitly before, the filter.
// Complaints are returned rather than logged: logging them here would re-enter the set-up.
std::vector<std::string> first_use_setup() {
  static std::once_flag once;
  std::vector<std::string> complaints;
  std::call_once(once, [&] {
    bool filter_set = g_most_verbose.load(std::memory_order_acquire) != -2;
    {
      State& s = state();
      std::lock_guard lock(s.mu);
      if (!s.console) s.console = make_console(colour_wanted());
    }
    if (!filter_set) complaints = filter_from_env();
  });
  return complaints;
}

void report_complaints(const std::vector<std::string>& complaints) {
  for (const std::string& c : complaints) warn("corvane_base::log", "log filter directive skipped", {{"error", c}});
}

void ensure_initialised() {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  auto complaints = first_use_setup();
  done.store(true, std::memory_order_release);
  report_complaints(complaints);
}

}  // namespace

void init_from_env() {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.console = make_console(colour_wanted());
  }
  report_complaints(filter_from_env());
}

bool enabled(Level level, std::string_view target) {
  ensure_initialised();
  int most = g_most_verbose.load(std::memory_order_acquire);
  if (static_cast<int>(level) > most) return false;
  std::shared_ptr<const Filter> f;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    f = s.filter;
  }
  return static_cast<int>(level) <= f->level_for(target);
}

std::string format_line(std::string_view target, std::string_view message, Fields fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  line.append(target);
  line += ": ";
  line.append(message);
  for (const Field& fld : fields) {
    line += ' ';
    line.append(fld.name);
    line += '=';
    std::string v = fld.value.to_string();
    if (fld.value.type() == Value::Type::str && needs_quotes(v)) {
      append_quoted(line, v);
    } else {
      line += v;
    }
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::shared_ptr<spdlog::logger> console;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    console = s.console;
    if (g_has_captures.load(std::memory_order_relaxed)) {
      Record r{level, std::string(target), std::string(message), {}};
      for (const Field& fld : fields) r.fields.emplace_back(std::string(fld.name), fld.value.to_string());
      for (Capture* c : s.captures) {
        std::lock_guard cl(c->impl_->mu);
        c->impl_->records.push_back(r);
      }
    }
  }
  if (console) {
    std::string line = format_line(target, message, fields);
    console->log(to_spdlog(level), std::string_view(line));
  }
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

Capture::Capture() : impl_(new Impl) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.captures.push_back(this);
  g_has_captures.store(true, std::memory_order_relaxed);
}

Capture::~Capture() {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    std::erase(s.captures, this);
    g_has_captures.store(!s.captures.empty(), std::memory_order_relaxed);
  }
  delete impl_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::size_t Capture::count(std::string_view target, std::string_view message) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(), [&](const Record& r) {
    return r.target == target && r.message == message;
  }));
}

}  // namespace corvane::log
