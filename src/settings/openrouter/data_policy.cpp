#include "settings/openrouter/data_policy.h"

#include "base/ascii.h"

#include <map>
#include <optional>
#include <unordered_map>

#include "base/json/codec.h"
#include "settings/openrouter/data_policy_page.h"
#include "settings/openrouter/openrouter_forms.h"

namespace corvane::settings::data_policy {

namespace {

constexpr std::string_view kPolicyMarker = "\"data_policy\":";
constexpr std::string_view kProviderMarker = "\"provider_name\":\"";
constexpr std::size_t kLookBack = 4096;

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The provider-name markers that end at or before a moving position, found once each.
class ProviderMarkers {
 public:
  explicit ProviderMarkers(std::string_view text) : text_(text) {}

  // The index of the last marker lying wholly before `end` and starting at or after `start`, if any.
  std::optional<std::size_t> last_within(std::size_t start, std::size_t end) {
    for (;;) {
      if (!pending_) {
        if (search_from_ > text_.size()) break;
        const std::size_t at = text_.find(kProviderMarker, search_from_);
        if (at == std::string_view::npos) {
          search_from_ = text_.size() + 1;
          break;
        }
        pending_ = at;
        search_from_ = at + 1;
      }
      if (*pending_ + kProviderMarker.size() > end) break;
      positions_.push_back(*pending_);
      names_.push_back(std::nullopt);
      pending_.reset();
    }
    if (positions_.empty() || positions_.back() < start) return std::nullopt;
    return positions_.size() - 1;
  }

  // The name after marker `index`: up to the next quote, which must lie before `end`; none when it does
  // not or the name is empty. Each marker's quote is looked for once; as every marker begins with a
  // quote, those searches never overlap.
  std::optional<std::string_view> name(std::size_t index, std::size_t end) {
    auto& quote = names_[index];
    const std::size_t from = positions_[index] + kProviderMarker.size();
    if (!quote) quote = text_.find('"', from);
    if (*quote == std::string_view::npos || *quote >= end || *quote == from) return std::nullopt;
    return text_.substr(from, *quote - from);
  }

 private:
  std::string_view text_;
  std::size_t search_from_ = 0;
  std::optional<std::size_t> pending_;  // found, not yet wholly before the position asked about
  std::vector<std::size_t> positions_;
  std::vector<std::optional<std::size_t>> names_;  // the closing quote of each marker's name
};

struct Found {
  std::size_t marker;  // provider marker index
  bool training;
  bool retains_prompts;
};

struct Folded {
  bool training;
  bool retains_prompts;
  bool conflicting;
};

}  // namespace

PolicyList parse_page(std::string_view page) {
  const std::string text = unescape_page(page);
  const std::size_t first = text.find(kPolicyMarker);
  if (first == std::string::npos) return {};

  ObjectFinder objects(text, first);
  ProviderMarkers providers(text);
  // Each distinct object is read once. A hostile page can nest records inside records so that the
  // objects' lengths add up to far more than the page; reading stops at a budget of about one pass over
  // the page, leaving later records unread (unknown) rather than going quadratic.
  std::unordered_map<std::size_t, std::optional<openrouter_forms::PagePolicy>> read_objects;
  std::size_t budget = text.size() + 65536;

  std::vector<Found> found;
  for (std::size_t p = first; p != std::string::npos; p = text.find(kPolicyMarker, p + 1)) {
    auto object = objects.object_after(p);
    if (!object) continue;
    const std::size_t start = static_cast<std::size_t>(object->data() - text.data());
    auto [slot, fresh] = read_objects.try_emplace(start);
    if (fresh) {
      if (object->size() > budget) {
        budget = 0;
      } else {
        budget -= object->size();
        auto policy = json::from_json<openrouter_forms::PagePolicy>(*object);
        if (policy) slot->second = *policy;
      }
    }
    if (!slot->second) continue;

    std::size_t window = p >= kLookBack ? p - kLookBack : 0;
    while (window < p && (static_cast<unsigned char>(text[window]) & 0xC0) == 0x80) ++window;
    auto marker = providers.last_within(window, p);
    if (!marker || !providers.name(*marker, p)) continue;
    found.push_back(Found{*marker, slot->second->training, slot->second->retains_prompts});
  }

  // Records naming the same marker come one after another; they are folded first so that a long name
  // shared by many records is compared once.
  std::map<std::string_view, Folded> by_name;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    Folded group{found[i].training, found[i].retains_prompts, false};
    for (; j < found.size() && found[j].marker == found[i].marker; ++j) {
      if (found[j].training != group.training || found[j].retains_prompts != group.retains_prompts) {
        group.conflicting = true;
      }
    }
    const std::string_view name = *providers.name(found[i].marker, text.size());
    auto [it, inserted] = by_name.try_emplace(name, group);
    if (!inserted) {
      Folded& seen = it->second;
      if (group.conflicting || seen.training != group.training || seen.retains_prompts != group.retains_prompts) {
        seen.conflicting = true;
      }
    }
    i = j;
  }

  PolicyList out;
  for (const auto& [name, folded] : by_name) {
    if (folded.conflicting) continue;
    out.push_back(ProviderPolicy{std::string(name), folded.training, folded.retains_prompts});
  }
  return out;
}

bool provider_matches(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && !is_ascii_alnum(static_cast<unsigned char>(a[i]))) ++i;
    while (j < b.size() && !is_ascii_alnum(static_cast<unsigned char>(b[j]))) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[j])) return false;
    ++i;
    ++j;
  }
}

void annotate(EndpointList& rows, const PolicyList& policies) {
  if (policies.empty()) return;
  for (auto& row : rows) {
    row.data_policy.reset();
    for (const auto& policy : policies) {
      if (provider_matches(row.provider_name, policy.provider_name)) {
        row.data_policy = DataPolicy{policy.training, policy.retains_prompts};
        break;
      }
    }
  }
}

std::shared_ptr<DataPolicyCache> make_cache(std::shared_ptr<const Clock> clock) {
  return std::make_shared<DataPolicyCache>(std::move(clock), std::chrono::seconds(300), 64);
}

const std::shared_ptr<DataPolicyCache>& process_cache() {
  static const auto cache = make_cache(Clock::system());
  return cache;
}

SharedPolicyList cached(std::string_view key, DataPolicyCache& cache) { return cache.get_fresh(key).value_or(nullptr); }

void store(std::string key, SharedPolicyList list, DataPolicyCache& cache) {
  cache.insert_now(std::move(key), std::move(list));
}

std::string_view policy_key(std::string_view slug) { return slug.substr(0, slug.find(':')); }

}  // namespace corvane::settings::data_policy
