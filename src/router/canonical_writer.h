#pragma once
// The writer of canonical request texts (the texts whose BLAKE3 digests identify a call's request): compact
// JSON, members in the caller's order, strings escaped as JSON requires and no further ('"' and '\\'
// escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx in lower case, everything else, '/', 0x7F and
// non-ASCII included, as itself), generic JSON values with their object members in ascending byte order
// and floats in the JSON kit's one layout.
//
// It either keeps the whole text (for callers that show it) or feeds it to BLAKE3 in chunks as it goes, so
// hashing a large request needs no copy of it. A string that is not well-formed UTF-8 cannot be part of a
// canonical text: the writer then records the failure, ignores everything after it, and finish() reports
// it.
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/hash.h"

namespace corvane::router {

class CanonicalWriter {
 public:
  enum class Mode : std::uint8_t { KeepText, HashOnly };
  explicit CanonicalWriter(Mode mode);
  CanonicalWriter(const CanonicalWriter&) = delete;
  CanonicalWriter& operator=(const CanonicalWriter&) = delete;

  // Structure and ASCII literals, copied as they are: "{", "\"model\":", ",".
  void raw(std::string_view ascii);
  // A JSON string.
  void string(std::string_view text);
  void u64(std::uint64_t v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  // Any JSON value, compactly.
  void value(const nlohmann::json& v);

  bool failed() const { return !failure_.empty(); }
  // The text written (KeepText), or the failure's message.
  std::expected<std::string, std::string> take_text();
  // The BLAKE3 digest of the text written, or the failure's message.
  std::expected<hash::Digest32, std::string> digest();

 private:
  // Makes room for `n` more bytes plus a 16-byte store past them: flushes to the hasher or grows.
  char* reserve(std::size_t n);
  const char* write_string_segment(const char* p, const char* segment_end, const char* end);
  void fail(std::string message);

  Mode mode_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  hash::Blake3Hasher hasher_;
  std::string failure_;
};

}  // namespace corvane::router
