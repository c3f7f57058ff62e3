#include "router/embed_batch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "router/embed.h"
#include "router/quantize_error.h"
#include "router/router.h"

namespace corvane::router::writer {

std::string EmbedBatchError::message() const {
  if (const auto* e = std::get_if<RouterError>(&v_)) return "router: " + e->message();
  if (const auto* m = std::get_if<Mismatch>(&v_))
    return fmt::format("embed returned {} vectors for {} inputs", m->got, m->expected);
  return "decode: " + std::get<Decode>(v_).text;
}

asio::awaitable<std::expected<void, EmbedBatchError>> embed_batch(
    const Router& router, std::vector<std::size_t> positions, std::span<const std::string> texts,
    std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids,
    std::string actor_id, std::optional<Uuid> project_id) {
  // A position past the slots would write outside the caller's arrays; refuse before anything is sent.
  const std::size_t rows = std::min({texts.size(), vectors.size(), call_ids.size()});
  embed::EmbedRequest request;
  request.inputs.reserve(positions.size());
  for (const std::size_t p : positions) {
    if (p >= rows) {
      co_return std::unexpected(EmbedBatchError::Decode{
          fmt::format("embedding vector {}: position outside the batch of {} rows", p, rows)});
    }
    request.inputs.push_back(texts[p]);
  }

  auto call = router.embed(std::move(request), std::move(actor_id), project_id);
  auto outcome = co_await std::move(call);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->vectors.size() != positions.size()) {
    co_return std::unexpected(EmbedBatchError::Mismatch{positions.size(), outcome->vectors.size()});
  }

  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t p = positions[i];
    auto int8 = embedding::quantize_int8(outcome->vectors[i]);
    if (!int8) {
      co_return std::unexpected(
          EmbedBatchError::Decode{fmt::format("embedding vector {}: {}", p, int8.error().message())});
    }
    const bool all_zero = std::all_of(int8->begin(), int8->end(), [](std::int8_t v) { return v == 0; });
    if (all_zero) vectors[p].reset();
    else vectors[p] = std::move(*int8);
    call_ids[p] = outcome->call_id;
  }
  co_return std::expected<void, EmbedBatchError>{};
}

}  // namespace corvane::router::writer
