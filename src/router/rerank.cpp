#include "router/rerank.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "router/canonical_writer.h"

namespace corvane::router::rerank {

namespace {

void write_canonical(CanonicalWriter& w, std::string_view query, std::span<const std::string> documents,
                     std::optional<std::uint32_t> top_n) {
  w.raw("{\"model\":");
  w.string(kModel);
  w.raw(",\"query\":");
  w.string(query);
  w.raw(",\"documents\":[");
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) w.raw(",");
    w.string(documents[i]);
  }
  w.raw("],\"top_n\":");
  if (top_n) {
    w.u64(*top_n);
  } else {
    w.null();
  }
  w.raw("}");
}

RouterError hash_failure(const std::string& message) {
  return RouterError::ConfigError{"rerank canonical hash: " + message};
}

RouterError parse_failure(std::string text) { return RouterError::ParseError{std::move(text)}; }

}  // namespace

std::expected<void, RouterError> validate_request(std::string_view query, std::span<const std::string> documents) {
  if (query.empty()) return std::unexpected(RouterError::ConfigError{"rerank query must not be empty"});
  if (documents.empty()) {
    return std::unexpected(RouterError::ConfigError{"rerank request requires at least one document"});
  }
  return {};
}

std::expected<hash::Digest32, RouterError> canonical_hash(std::string_view query,
                                                          std::span<const std::string> documents,
                                                          std::optional<std::uint32_t> top_n) {
  CanonicalWriter w(CanonicalWriter::Mode::HashOnly);
  write_canonical(w, query, documents, top_n);
  auto digest = w.digest();
  if (!digest) return std::unexpected(hash_failure(digest.error()));
  return *digest;
}

std::expected<std::string, RouterError> canonical_text(std::string_view query, std::span<const std::string> documents,
                                                       std::optional<std::uint32_t> top_n) {
  CanonicalWriter w(CanonicalWriter::Mode::KeepText);
  write_canonical(w, query, documents, top_n);
  auto text = w.take_text();
  if (!text) return std::unexpected(hash_failure(text.error()));
  return std::move(*text);
}

std::string request_body(std::string_view query, std::span<const std::string> documents,
                         std::optional<std::uint32_t> top_n) {
  std::string out;
  json::Writer w(out);
  w.raw("{\"documents\":[");
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) w.comma();
    w.string(documents[i]);
  }
  w.raw("],\"model\":");
  w.string(kModel);
  w.raw(",\"query\":");
  w.string(query);
  if (top_n) {
    w.raw(",\"top_n\":");
    w.u64(*top_n);
  }
  w.end_object();
  return out;
}

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // every byte but a continuation starts one
  return n;
}

std::expected<RerankReply, RouterError> parse_response(std::string_view body, std::size_t document_count) {
  auto reply = json::from_json<RerankApiResponse>(body);
  if (!reply) return std::unexpected(parse_failure("rerank response JSON: " + reply.error().message()));
  if (reply->results.size() > document_count) {
    return std::unexpected(parse_failure(
        fmt::format("rerank returned {} results for {} documents", reply->results.size(), document_count)));
  }
  RerankReply out;
  out.results.reserve(reply->results.size());
  for (const RerankApiResult& r : reply->results) {
    if (r.index >= document_count) {
      return std::unexpected(parse_failure(
          fmt::format("rerank result index {} out of range for {} documents", r.index, document_count)));
    }
    if (!std::isfinite(r.relevance_score)) {
      return std::unexpected(
          parse_failure(fmt::format("rerank result index {} has a non-finite relevance_score", r.index)));
    }
    out.results.push_back(RerankHit{r.index, r.relevance_score});
  }
  out.id = std::move(reply->id);
  out.usage = reply->usage;
  return out;
}

}  // namespace corvane::router::rerank
