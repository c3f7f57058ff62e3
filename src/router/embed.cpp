#include "router/embed.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "router/canonical_writer.h"

namespace corvane::router::embed {

namespace {

void write_canonical(CanonicalWriter& w, std::span<const std::string> inputs) {
  w.raw("{\"model\":");
  w.string(kModel);
  w.raw(",\"inputs\":[");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) w.raw(",");
    w.string(inputs[i]);
  }
  w.raw("]}");
}

RouterError hash_failure(const std::string& message) {
  return RouterError::ConfigError{"embed canonical hash: " + message};
}

RouterError parse_failure(std::string text) { return RouterError::ParseError{std::move(text)}; }

}  // namespace

std::expected<void, RouterError> validate_request(std::span<const std::string> inputs) {
  if (inputs.empty()) return std::unexpected(RouterError::ConfigError{"embed request requires at least one input"});
  if (inputs.size() > kMaxInputs) {
    return std::unexpected(RouterError::ConfigError{fmt::format("embed batch exceeds max {} inputs", kMaxInputs)});
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() > kMaxInputBytes) {
      return std::unexpected(RouterError::ConfigError{
          fmt::format("embed input {} is {} bytes, exceeds max {}", i, inputs[i].size(), kMaxInputBytes)});
    }
  }
  return {};
}

std::expected<hash::Digest32, RouterError> canonical_hash(std::span<const std::string> inputs) {
  CanonicalWriter w(CanonicalWriter::Mode::HashOnly);
  write_canonical(w, inputs);
  auto digest = w.digest();
  if (!digest) return std::unexpected(hash_failure(digest.error()));
  return *digest;
}

std::expected<std::string, RouterError> canonical_text(std::span<const std::string> inputs) {
  CanonicalWriter w(CanonicalWriter::Mode::KeepText);
  write_canonical(w, inputs);
  auto text = w.take_text();
  if (!text) return std::unexpected(hash_failure(text.error()));
  return std::move(*text);
}

std::string request_body(std::span<const std::string> inputs) {
  std::string out;
  json::Writer w(out);
  w.raw("{\"input\":[");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) w.comma();
    w.string(inputs[i]);
  }
  w.raw("],\"model\":");
  w.string(kModel);
  w.end_object();
  return out;
}

std::expected<EmbedReply, RouterError> parse_response(std::string_view body, std::size_t input_count) {
  auto reply = json::from_json<EmbedApiResponse>(body);
  if (!reply) return std::unexpected(parse_failure("embed response JSON: " + reply.error().message()));
  std::vector<EmbedDataRow>& rows = reply->data;
  if (rows.size() != input_count) {
    return std::unexpected(
        parse_failure(fmt::format("embed data length {} != input count {}", rows.size(), input_count)));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EmbedDataRow& a, const EmbedDataRow& b) { return a.index < b.index; });
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].index != p) {
      return std::unexpected(
          parse_failure(fmt::format("embed row index {} out of order at position {}", rows[p].index, p)));
    }
  }
  EmbedReply out;
  out.vectors.reserve(rows.size());
  for (EmbedDataRow& row : rows) {
    if (row.embedding.empty()) return std::unexpected(parse_failure("embed vector must not be empty"));
    if (row.embedding.size() > kMaxVectorValues) {
      return std::unexpected(parse_failure(
          fmt::format("embed vector length {} exceeds max {}", row.embedding.size(), kMaxVectorValues)));
    }
    out.vectors.push_back(std::move(row.embedding));
  }
  out.id = std::move(reply->id);
  out.usage = reply->usage;
  return out;
}

}  // namespace corvane::router::embed
