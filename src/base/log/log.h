#pragma once
// Structured logging: every record has a level, a target naming the module ("corvane_events::writer"),
// a message and named fields.
//
//   log::info("corvane_events::writer", "writer started", {{"path", p.string()}, {"queue", 256}});
//
// Records pass the filter first (environment variable CORVANE_LOG, default "info"; see set_filter), so a
// disabled record costs one atomic load and no formatting. The console sink writes to standard output,
// coloured unless NO_COLOR is set to a non-empty value. This header is cheap: no spdlog, no fmt.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::log {

// Most severe first; a filter level lets through its own level and every more severe one.
enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One named field's value. Holds views: a Field lives only for the duration of the call it is passed to.
class Value {
 public:
  enum class Type : std::uint8_t { str, i64, u64, f64, boolean };

  Value(std::string_view s) : type_(Type::str), s_(s) {}
  Value(const char* s) : type_(Type::str), s_(s) {}
  Value(const std::string& s) : type_(Type::str), s_(s) {}
  Value(bool b) : type_(Type::boolean), u_(b ? 1 : 0) {}
  Value(double d) : type_(Type::f64), d_(d) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i) : type_(Type::i64), i_(i) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I u) : type_(Type::u64), u_(u) {}

  Type type() const { return type_; }
  // The text shown for the value: strings as they are, numbers in decimal, booleans as true/false.
  std::string to_string() const;

 private:
  Type type_;
  std::string_view s_;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record if the filter lets it through.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::trace, target, message, fields);
}

// Replaces the filter. The spec is a comma-separated list of directives:
//   "debug"                       every target at debug and more severe
//   "corvane_events=trace"        that target and its sub-targets ("corvane_events::writer") at trace
//   "corvane_events::reader"      a target alone means every level for it
//   "off" / "x=off"               nothing (for that target)
// The most specific target directive wins; targets match whole "::" segments. Directives that cannot
// be read are skipped and reported in the returned list of complaints (empty when all were read).
std::vector<std::string> set_filter(std::string_view spec);

// Reads CORVANE_LOG (default "info") and NO_COLOR and sets up the console sink. Called automatically by
// the first record; calling it again re-reads the environment. Complaints about the filter are logged.
void init_from_env();

// The console line of a record without colours, as the sink writes it after its time stamp and level:
// "target: message name=value name2=value2". String values with spaces, quotes, '=' or control
// characters are quoted with escapes, so that a line always splits back into its fields.
std::string format_line(std::string_view target, std::string_view message, Fields fields);

// One record as captured for tests.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name, or nullptr.
  const std::string* field(std::string_view name) const;
};

// While alive, copies every record that passes the filter (from any thread). Captures may nest; each sees
// the records written during its own life. For tests that assert a warning was (or was not) logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose target and message equal these.
  std::size_t count(std::string_view target, std::string_view message) const;

 private:
  friend void write(Level, std::string_view, std::string_view, Fields);
  struct Impl;
  Impl* impl_;
};

}  // namespace corvane::log
