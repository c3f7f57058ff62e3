#include "memory/stochastic_pick.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/try.h"
#include "memory/entry_lookups.h"
#include "memory/memory_store.h"

namespace corvane::memory {
namespace {

class OsRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override { return draw<std::uint64_t>(); }
  std::uint32_t next_u32() override { return draw<std::uint32_t>(); }

 private:
  template <class T>
  static T draw() {
    T value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
      const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // The kernel's source does not fail once it is seeded; a pick without it would not be random.
        std::abort();
      }
    }
    return value;
  }
};

}  // namespace

std::shared_ptr<RandomSource> os_random_source() {
  static const auto source = std::make_shared<OsRandom>();
  return source;
}

namespace queries {

SqlResult<std::optional<CandidateRow>> stochastic_candidate(events::sqlite::Connection& conn,
                                                            std::span<const std::string> scopes, std::int64_t now,
                                                            bool include_rules,
                                                            const std::unordered_set<std::int64_t>& excluded,
                                                            std::span<const RecallHit> hits, RandomSource& random) {
  const auto eligible = TRY(top_recalled_long_ids(conn, scopes, now, include_rules));
  if (eligible.empty()) return std::nullopt;
  const auto id = eligible[random.next_u32() % eligible.size()];
  if (excluded.contains(id)) return std::nullopt;
  if (std::any_of(hits.begin(), hits.end(), [id](const RecallHit& h) { return h.entry_id == id; }))
    return std::nullopt;
  return entry_by_id(conn, id);
}

}  // namespace queries

namespace tempr {

std::expected<void, MemoryError> stochastic_pick(MemoryStore& store, std::span<const std::string> scopes,
                                                 std::vector<RecallHit>& hits,
                                                 const std::unordered_set<std::int64_t>& excluded, double probability,
                                                 std::int64_t now, bool include_rules, RandomSource& random) {
  if (scopes.empty() || hits.empty()) return {};
  const double u = static_cast<double>(random.next_u64() >> 11) * 0x1.0p-53;
  if (!(u < probability)) return {};
  auto found = store.with_reader([&](events::sqlite::Connection& c) {
    return queries::stochastic_candidate(c, scopes, now, include_rules, excluded, hits, random);
  });
  if (!found) return std::unexpected(from_sqlite(std::move(found).error()));
  if (!*found) return {};
  auto hit = hit_from_row(**found, std::nullopt);
  hit.hops = std::string(STOCHASTIC_HOPS);
  hits.push_back(std::move(hit));
  return {};
}

}  // namespace tempr
}  // namespace corvane::memory
