#pragma once
// What the model page readers promise for any text, checked by the page fuzz target and by the unit
// tests: the one-pass object table answers as a plain scan does, and on small texts the linear
// data-policy reader gives the rows that a plain, quadratic reading of the same rules gives.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/data_policy.h"
#include "settings/openrouter/data_policy_page.h"
#include "settings/openrouter/openrouter_forms.h"

namespace corvane::settings::page_fuzz {

// Reads the records the plain way: every object cut anew, every look-back window searched anew.
inline PolicyList plain_parse_page(std::string_view page) {
  const std::string text = data_policy::unescape_page(page);
  constexpr std::string_view kPolicy = "\"data_policy\":";
  constexpr std::string_view kProvider = "\"provider_name\":\"";
  std::map<std::string, std::pair<std::pair<bool, bool>, bool>> seen;  // name → (values, conflicting)
  for (std::size_t p = text.find(kPolicy); p != std::string::npos; p = text.find(kPolicy, p + 1)) {
    auto object = data_policy::object_after(text, p);
    if (!object) continue;
    auto policy = json::from_json<openrouter_forms::PagePolicy>(*object);
    if (!policy) continue;
    std::size_t start = p >= 4096 ? p - 4096 : 0;
    while (start < p && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    const std::string_view window(text.data() + start, p - start);
    const std::size_t marker = window.rfind(kProvider);
    if (marker == std::string_view::npos) continue;
    const std::size_t from = start + marker + kProvider.size();
    const std::size_t quote = text.find('"', from);
    if (quote == std::string::npos || quote >= p || quote == from) continue;
    const std::string name = text.substr(from, quote - from);
    const std::pair<bool, bool> values{policy->training, policy->retains_prompts};
    auto [it, fresh] = seen.try_emplace(name, values, false);
    if (!fresh && it->second.first != values) it->second.second = true;
  }
  PolicyList out;
  for (const auto& [name, entry] : seen) {
    if (!entry.second) out.push_back(ProviderPolicy{name, entry.first.first, entry.first.second});
  }
  return out;
}

// The first promise the readers break on `page`, or nullptr.
inline const char* broken_promise(std::string_view page) {
  const PolicyList rows = data_policy::parse_page(page);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].provider_name.empty()) return "a row without a provider name";
    if (i > 0 && !(rows[i - 1].provider_name < rows[i].provider_name)) return "rows not in strictly ascending name order";
  }
  if (page.size() <= 512 && rows != plain_parse_page(page)) return "rows differ from the plain reading";

  const std::string text = data_policy::unescape_page(page);
  const std::size_t from = page.empty() ? 0 : static_cast<unsigned char>(page[0]) % (text.size() + 1);
  data_policy::ObjectFinder finder(text, from);
  const std::size_t step = text.size() <= 2048 ? 1 : text.size() / 1024;
  for (std::size_t pos = from; pos <= text.size(); pos += step) {
    if (finder.object_after(pos) != data_policy::object_after(text, pos)) return "the object table and the scan disagree";
  }

  if (auto target = alias::parse_alias_page(page); target && target->empty()) return "an empty alias target";
  return nullptr;
}

}  // namespace corvane::settings::page_fuzz
