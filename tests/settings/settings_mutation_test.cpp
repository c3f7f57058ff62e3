// A seeded mutation run over loading settings.json from a real folder: mutated texts and mutated documents,
// every promise of the fuzz checks kept (no write, a saveable result, a stable round trip).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/settings_load_checks.h"
#include "testkit/temp_dir.h"

namespace corvane::settings::settings_mutation_test {

std::vector<std::string> seed_documents() {
  std::vector<std::string> seeds;
  const std::filesystem::path dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fuzz/settings_load_seeds";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) seeds.push_back(testkit::read_file(entry.path()));
  std::sort(seeds.begin(), seeds.end());  // the directory's order is not the run's to choose
  return seeds;
}

// Values a mutation puts in place of another: the shapes the readers tell apart.
std::vector<nlohmann::json> value_pool() {
  std::vector<nlohmann::json> pool;
  for (const char* text :
       {"null", "true", "0", "-1", "1.5", "\"\"", "\" \"", "\"x/y\"", "\"a__b\"", "\"*\"", "\"domain:\"", "[]", "{}",
        R"({"kind":{}})", R"(["m/x","u",null,"kimi_plan","extra"])", R"({"model":"a/b","upstream":""})",
        R"({"name":"fs","transport":{"kind":"stdio","command":" "}})", R"({"mode":3})", R"({"ask":null})",
        R"(["set",{"model":"m","upstream":"u"}])", R"({"tool":"Read","specifier":"{a"})", "\"\\u0085\"",
        R"({"id":"balanced"})"}) {
    auto v = json::parse_document(text);
    if (v) pool.push_back(*v);
  }
  return pool;
}

// Picks a node of the tree uniformly enough by walking down at random.
nlohmann::json* pick_node(std::mt19937_64& rng, nlohmann::json& root) {
  nlohmann::json* at = &root;
  while ((at->is_object() || at->is_array()) && !at->empty() && rng() % 3 != 0) {
    auto it = at->begin();
    std::advance(it, static_cast<long>(rng() % at->size()));
    at = &*it;
  }
  return at;
}

std::string mutate_tree(std::mt19937_64& rng, const std::string& seed, const std::vector<nlohmann::json>& pool) {
  auto doc = json::parse_document(seed);
  if (!doc) return seed;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    nlohmann::json* node = pick_node(rng, *doc);
    switch (rng() % 3) {
      case 0:
        *node = pool[rng() % pool.size()];
        break;
      case 1:
        if (node->is_object() && !node->empty()) {
          auto it = node->begin();
          std::advance(it, static_cast<long>(rng() % node->size()));
          node->erase(it);
        }
        break;
      default:
        if (node->is_array()) node->push_back(pool[rng() % pool.size()]);
        if (node->is_object()) (*node)["k" + std::to_string(rng() % 4)] = pool[rng() % pool.size()];
        break;
    }
  }
  std::string out;
  json::Writer w(out);
  w.value(*doc);
  return out;
}

std::string mutate_text(std::mt19937_64& rng, std::string s) {
  static const std::string_view kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "\xff", "\\u0000", " "};
  const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
  switch (rng() % 3) {
    case 0:
      if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
      break;
    case 1:
      s.insert(at, kTokens[rng() % std::size(kTokens)]);
      break;
    default:
      s.resize(at);
      break;
  }
  return s;
}

TEST(SettingsMutation, LoadingMutatedDocumentsKeepsEveryPromise) {

  const auto seeds = seed_documents();
  ASSERT_FALSE(seeds.empty());
  const auto pool = value_pool();
  testkit::TempDir dir;
  std::mt19937_64 rng(0x5E77'1165'0001ull);
  std::size_t loaded = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 500; ++i) {
    const std::string& seed = seeds[rng() % seeds.size()];
    const std::string text = rng() % 5 == 0 ? mutate_text(rng, seed) : mutate_tree(rng, seed, pool);
    bool accepted = false;
    if (const char* broken = fuzz::broken_promise(text, dir.path(), &accepted)) {
      FAIL() << broken << " on input #" << i << ": " << testing::PrintToString(text);
    }
    (accepted ? loaded : refused)++;
  }
  // A mutator that only ever breaks the document, or never does, would test little.
  EXPECT_GT(loaded, 150u) << refused;
  EXPECT_GT(refused, 50u) << loaded;
}

}  // namespace corvane::settings::settings_mutation_test
