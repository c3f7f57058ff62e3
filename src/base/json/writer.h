#pragma once
// A compact JSON writer appending to a caller's string: no whitespace, exact escapes, lower-case hex and
// UUIDs, and one float layout (shortest round-trip digits; an integral value keeps ".0").
//
// The writer does not track structure: callers place commas (comma()) and keys themselves, which the
// record and enumeration engines do from their tables.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {
struct Uuid;
}

namespace corvane::json {

// Writes the float layout into `out` (at least 32 bytes) and returns the length: 1e-7 -> "1e-7",
// 1e15 -> "1000000000000000.0", 1e16 -> "1e16", 1e21 -> "1e21", 1000000.0 -> "1000000.0",
// 5e-324 -> "5e-324", -0.0 -> "-0.0", 0.001 -> "0.001", 1.5e300 -> "1.5e300". Non-finite values are not
// JSON; they are written as "null".
std::size_t format_double(double value, char* out);

class Writer {
 public:
  // `out` must remain live while this Writer is in use; text is appended to it.
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_ += c; }
  void begin_object() { out_ += '{'; }
  void end_object() { out_ += '}'; }
  void begin_array() { out_ += '['; }
  void end_array() { out_ += ']'; }
  void comma() { out_ += ','; }
  // A key and its colon.
  void key(std::string_view name) {
    string(name);
    out_ += ':';
  }

  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  // Escapes '"' and '\\', writes \b \t \n \f \r for those controls and \u00xx (lower-case) for the other
  // bytes below 0x20; everything else, '/', 0x7F and non-ASCII included, is copied.
  void string(std::string_view text);
  void uuid(const Uuid& id);
  // Lower-case hexadecimal digits as a JSON string.
  void hex(std::span<const std::uint8_t> bytes);
  // Any JSON value, compactly, with the keys of every object in ascending byte order.
  void value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

}  // namespace corvane::json
