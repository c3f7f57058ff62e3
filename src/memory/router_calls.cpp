#include "memory/router_calls.h"

#include <utility>

#include "router/router.h"

namespace corvane::memory {
namespace {

class ForwardingCalls final : public RouterCalls {
 public:
  explicit ForwardingCalls(const router::Router& router) : router_(router) {}

  asio::awaitable<std::expected<router::embed::EmbedOutcome, router::RouterError>> embed(
      std::vector<std::string> inputs, std::string caller_label, std::optional<Uuid> project) const override {
    return router_.embed(router::embed::EmbedRequest{std::move(inputs)}, std::move(caller_label), project);
  }

  asio::awaitable<std::expected<void, router::writer::EmbedBatchError>> embed_batch(
      std::vector<std::size_t> positions, std::span<const std::string> texts,
      std::span<std::optional<std::vector<std::int8_t>>> vectors, std::span<std::string> call_ids,
      std::string caller_label, std::optional<Uuid> project) const override {
    return router::writer::embed_batch(router_, std::move(positions), texts, vectors, call_ids,
                                       std::move(caller_label), project);
  }

  asio::awaitable<std::expected<router::rerank::RerankOutcome, router::RouterError>> rerank(
      router::rerank::RerankRequest request, std::string caller_label, std::optional<Uuid> project) const override {
    return router_.rerank(std::move(request), std::move(caller_label), project);
  }

  std::shared_ptr<Clock> clock() const override { return router_.clock(); }

 private:
  const router::Router& router_;
};

}  // namespace

std::shared_ptr<const RouterCalls> router_calls(const router::Router& router) {
  return std::make_shared<ForwardingCalls>(router);
}

}  // namespace corvane::memory
