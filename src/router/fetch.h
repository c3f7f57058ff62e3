#pragma once
// The generation lookup: asks OpenRouter what a finished generation cost, on a bounded schedule of
// attempts, and says how the run ended. It writes nothing and logs nothing; the resolver settles the
// outcome (resolution.h).
//
//   auto op = fetch::fetch_generation_cost(client, "gen-1765...", lookups);
//   fetch::LookupOutcome outcome = co_await std::move(op);
//
// Eight attempts at most. Before attempts 2 to 8 it waits on the lookups' clock: the Retry-After delay
// of the previous answer when it gave one (1 s to 300 s), else 250 ms × 2^min(n − 2, 3) (250 ms,
// 500 ms, 1 s, then 2 s). No concurrency permit of the router is taken; the caller holds a lookup slot.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "router/router_error.h"

namespace corvane::router {
class CostLookups;
class OpenRouterClient;
}  // namespace corvane::router

namespace corvane::router::fetch {

inline constexpr int kAttempts = 8;
// Bytes of a lookup reply read before it is decoded; the rest is never pulled.
inline constexpr std::size_t kReplyCap = 65'536;

struct Resolved {
  std::uint64_t cost_usd_micros = 0;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
// The last attempt was answered 404: the generation is not published (yet).
struct NotReady {
  std::uint32_t attempts = 0;
  friend bool operator==(const NotReady&, const NotReady&) = default;
};
// Every attempt failed and the last failure was transient.
struct Exhausted {
  RouterError error;
  friend bool operator==(const Exhausted&, const Exhausted&) = default;
};
// A failure that retrying cannot mend.
struct Permanent {
  RouterError error;
  friend bool operator==(const Permanent&, const Permanent&) = default;
};
using LookupOutcome = std::variant<Resolved, NotReady, Exhausted, Permanent>;

// The wait before attempt `n` (2 to 8) when no Retry-After applies.
std::chrono::nanoseconds backoff(int n);

// "503 Service Unavailable": the status and its standard reason phrase ("<unknown status code>" for a
// status that has none).
std::string status_line(int status);

// One lookup run for `generation_id` with the client's base URL, key and HTTP client:
//   an invalid id                           Permanent (validate_generation_id's ParseError), nothing sent;
//   no answer (connect, TLS, time-out)      transient Network with the failure's chain as one line;
//   404                                     not ready;
//   200..299                                the body (at most kReplyCap bytes) read as a generation:
//                                           Resolved, or Permanent with its ParseError; a body that
//                                           breaks off is transient Network;
//   429, 500..599                           transient Network "OpenRouter generation lookup HTTP <status
//                                           line>", its Retry-After kept for the next wait;
//   any other status                        Permanent BadRequest with the same text.
// After the eighth attempt: NotReady{8} when it was answered 404, else Exhausted with its error.
// `lookups` gives the clock (null: the system clock).
asio::awaitable<LookupOutcome> fetch_generation_cost(OpenRouterClient client, std::string generation_id,
                                                     std::shared_ptr<CostLookups> lookups);

}  // namespace corvane::router::fetch
