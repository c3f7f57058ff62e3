// A seeded mutation run over the reader: 100,000 mutated texts, every promise of the fuzz checks kept.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/json_reader_checks.h"

namespace corvane::json::mutation_test {

std::vector<std::string> seed_corpus() {
  std::vector<std::string> seeds = {
      R"({"id":"a","count":1,"at":null,"tags":["x"],"extra":{"k":[1,2.5,-3,"s",true,false,null]}})",
      R"(["id",0,-9223372036854775808,{"Dark":null},[],null])",
      R"({"x":{"y":[[[{"z":"\u00e9\ud83d\ude00"}]]]},"id":"\"q\"","count":4294967295,"at":1})",
      "[0,-0,1.0,1e3,18446744073709551615,18446744073709551616,-1e-400]",
  };
  const std::filesystem::path dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fuzz/json_reader_seeds";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  return seeds;
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  static const std::string_view kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\uD800", "null",
                                             "tru", "-", "0", "1e999", "1.", " ", "\n", "\x01", "\xff", "\xc3",
                                             "\"id\":", "{\"Dark\":null}", "[[[[", "]]]]"};
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  std::string s = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      case 2:
        s.erase(at, pick(8));
        break;
      case 3: {
        const std::size_t from = pick(s.size() + 1);
        s.insert(at, s.substr(from, pick(16)));
        break;
      }
      case 4:
        s.resize(at);
        break;
      default: {
        const std::string& other = seeds[pick(seeds.size())];
        s = s.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
    }
  }
  return s;
}

TEST(JsonMutation, HundredThousandMutatedTextsKeepEveryPromise) {
  const auto seeds = seed_corpus();
  std::mt19937_64 rng(0x5EED'1234'ABCDull);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = mutate(rng, seeds);
    if (const char* broken = fuzz::broken_promise(text)) {
      FAIL() << broken << " on input #" << i << ": " << testing::PrintToString(text);
    }
    auto v = from_json<nlohmann::json>(text);
    (v ? accepted : refused)++;
  }
  // A mutator that only ever breaks its input, or never does, would test little.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 10000u);
}

}  // namespace corvane::json::mutation_test
