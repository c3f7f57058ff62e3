// Reading model pages: the un-escaping, the object cut after a marker, alias targets and data-policy
// records, and matching the page's provider names to endpoint rows.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fuzz/model_page_checks.h"
#include "settings/openrouter/alias.h"
#include "settings/openrouter/data_policy.h"
#include "settings/openrouter/data_policy_page.h"

namespace corvane::settings::model_page_test {

using data_policy::object_after;
using data_policy::ObjectFinder;

// A page as the site serves it: the page data sits JSON-escaped inside a script string.
std::string escaped(std::string_view data) {
  std::string out = "<script>self.__next_f.push([1,\"";
  for (char c : data) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"])</script>";
}

TEST(ModelPage, UnescapeRunsTwoPassesInOrder) {
  EXPECT_EQ(data_policy::unescape_page(R"(a\"b)"), R"(a"b)");
  EXPECT_EQ(data_policy::unescape_page(R"(a\\b)"), R"(a\b)");
  // Four backslashes and a quote: the first pass leaves two, the second makes "\" + quote a quote.
  EXPECT_EQ(data_policy::unescape_page(R"(\\\\")"), R"(\")");
  EXPECT_EQ(data_policy::unescape_page(R"(\\\")"), R"(\")");
  EXPECT_EQ(data_policy::unescape_page("tail\\"), "tail\\");
}

TEST(ModelPage, ObjectAfterTable) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<std::string> object;
  };
  const Case cases[] = {
      {R"(x:{"a":1} y)", 0, R"({"a":1})"},
      {R"(x:{"a":{"b":{}}},{"c":2})", 0, R"({"a":{"b":{}}})"},
      {R"({"a":"}"} z)", 0, R"({"a":"}"})"},
      {R"({"a":"\"}"} z)", 0, R"({"a":"\"}"})"},
      {R"({"a":"\\"} z)", 0, R"({"a":"\\"})"},
      {R"({"a":"{"}})", 0, R"({"a":"{"})"},
      {R"({"a":1)", 0, std::nullopt},
      {R"({"a":"})", 0, std::nullopt},
      {"no brace", 0, std::nullopt},
      {R"({"a":1} {"b":2})", 1, R"({"b":2})"},
      {"{}", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = object_after(c.text, c.pos);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.object) << c.text;
    ObjectFinder finder(c.text, 0);
    auto tabled = finder.object_after(c.pos);
    EXPECT_EQ(tabled ? std::optional<std::string>(std::string(*tabled)) : std::nullopt, c.object) << c.text;
  }
}

TEST(ModelPage, ObjectFinderAgreesWithTheScanEverywhere) {
  std::mt19937 rng(14);
  const char alphabet[] = {'{', '}', '"', '\\', 'a', ':'};
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % sizeof alphabet];
    const std::size_t from = text.empty() ? 0 : rng() % text.size();
    ObjectFinder finder(text, from);
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      ASSERT_EQ(finder.object_after(pos), object_after(text, pos)) << text << " @" << pos;
    }
  }
}

TEST(AliasPage, TargetTable) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"plain", escaped(R"({"aliasTarget":{"targetSlug":"deepseek/deepseek-v4-flash","x":1}})"), "deepseek/deepseek-v4-flash"},
      {"first record wins even when unreadable",
       escaped(R"("aliasTarget":{"slug":"a/b"},"aliasTarget":{"targetSlug":"c/d"})"), std::nullopt},
      {"first of two readable", escaped(R"("aliasTarget":{"targetSlug":"a/b"},"aliasTarget":{"targetSlug":"c/d"})"), "a/b"},
      {"brace and quote inside a string",
       escaped(R"("aliasTarget":{"note":"}\"{","targetSlug":"a/b"})"), "a/b"},
      {"empty target", escaped(R"("aliasTarget":{"targetSlug":""})"), std::nullopt},
      {"no marker", escaped(R"("alias":{"targetSlug":"a/b"})"), std::nullopt},
      {"unclosed", escaped(R"("aliasTarget":{"targetSlug":"a/b")"), std::nullopt},
      {"unescaped page data", R"("aliasTarget":{"targetSlug":"a/b"})", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(alias::parse_alias_page(c.page), c.target) << c.name;
}

std::string provider_record(std::string_view name, std::string_view policy, std::string_view between = ",") {
  return std::string(R"({"provider_name":")") + std::string(name) + "\"" + std::string(between) +
         R"("data_policy":)" + std::string(policy) + "}";
}

TEST(DataPolicyPage, ParseTable) {
  using P = ProviderPolicy;
  struct Case {
    const char* name;
    std::string data;
    PolicyList rows;
  };
  const std::string far(4096, 'x');
  const Case cases[] = {
      {"no marker", R"({"provider_name":"A"})", {}},
      {"one record", provider_record("DeepInfra", R"({"training":false,"retainsPrompts":true})"), {P{"DeepInfra", false, true}}},
      {"retainsPrompts absent is false", provider_record("A", R"({"training":true})"), {P{"A", true, false}}},
      {"training absent: skipped", provider_record("A", R"({"retainsPrompts":true})"), {}},
      {"null member: skipped", provider_record("A", R"({"training":true,"retainsPrompts":null})"), {}},
      {"sorted by name bytes",
       "[" + provider_record("b", R"({"training":true})") + "," + provider_record("B", R"({"training":false})") + "," +
           provider_record("a", R"({"training":false})") + "]",
       {P{"B", false, false}, P{"a", false, false}, P{"b", true, false}}},
      {"same provider, same values: one row",
       "[" + provider_record("A", R"({"training":true})") + "," + provider_record("A", R"({"training":true,"x":0})") + "]",
       {P{"A", true, false}}},
      {"same provider, different values: no row",
       "[" + provider_record("A", R"({"training":true})") + "," + provider_record("B", R"({"training":true})") + "," +
           provider_record("A", R"({"training":false})") + "]",
       {P{"B", true, false}}},
      {"nearer provider name wins",
       R"({"provider_name":"Far","x":{"provider_name":"Near","data_policy":{"training":true}}})", {P{"Near", true, false}}},
      {"provider name out of the 4096-byte window",
       R"({"provider_name":"A","pad":")" + far + R"(","data_policy":{"training":true}})", {}},
      {"provider name just inside the window",
       R"({"provider_name":"A","pad":")" + far.substr(0, 4096 - 30) + R"(","data_policy":{"training":true}})",
       {P{"A", true, false}}},
      {"empty provider name", provider_record("", R"({"training":true})"), {}},
      {"name's closing quote after the record", R"({"provider_name":"A,"data_policy":{"training":true}})", {}},
      {"unreadable record skipped, next read",
       "[" + provider_record("A", R"({"training":1})") + "," + provider_record("B", R"({"training":false})") + "]",
       {P{"B", false, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_policy::parse_page(escaped(c.data)), c.rows) << c.name;
  }
}

TEST(DataPolicyPage, HostilePagesStayBoundedAndTerminate) {
  // Records nested inside records and never closed: each object cut would otherwise scan to the end.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += R"("provider_name":"P","data_policy":{)";
  EXPECT_TRUE(data_policy::parse_page(nested).empty());
  // Nested and closed: every object is readable JSON holding the next one.
  std::string closed;
  for (int i = 0; i < 5000; ++i) closed += R"({"provider_name":"P","data_policy":{"training":true,"x":)";
  closed += "0";
  for (int i = 0; i < 5000; ++i) closed += "}}";
  auto rows = data_policy::parse_page(closed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ProviderPolicy{"P", true, false}));
  // Many records sharing one long provider name.
  std::string shared = R"({"provider_name":")" + std::string(3000, 'n') + "\"";
  for (int i = 0; i < 20000; ++i) shared += R"(,"data_policy":{"training":false})";
  rows = data_policy::parse_page(shared + "}");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_name.size(), 3000u);
}

TEST(DataPolicyPage, LinearReaderAgreesWithThePlainReading) {
  // Pages stitched from the tokens that matter, so that markers, names, escapes and nesting collide.
  const std::string tokens[] = {R"("provider_name":")", R"("data_policy":)", R"({"training":true})",
                                R"({"training":false,"retainsPrompts":true})", "{", "}", "\"", "\\", "\\\\", "\\\"",
                                "A", "b", ",", R"("x":)", "\xc3\xa9", R"("training":)", "false"};
  std::mt19937 rng(121);
  int with_rows = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) page += tokens[rng() % std::size(tokens)];
    if (page.size() > 512) page.resize(512);
    ASSERT_EQ(page_fuzz::broken_promise(page), nullptr) << page;
    with_rows += !data_policy::parse_page(page).empty();
  }
  EXPECT_GT(with_rows, 30);  // the generator reaches pages that hold readable records
}

TEST(DataPolicyMatch, ProviderMatchesAndAnnotate) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"Deep Infra", "deep-infra", true}, {"NovitaAI", "novitaai", true}, {"Together", "Together AI", false},
      {"a.b", "AB", true},                {"--", "", true},               {"Fireworks", "Fireworks2", false},
      {"Ünicode", "nicode", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_policy::provider_matches(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(data_policy::provider_matches(c.b, c.a), c.match) << c.b << " / " << c.a;
  }

  EndpointList rows(3);
  rows[0].provider_name = "Deep Infra";
  rows[1].provider_name = "Unknown Co";
  rows[1].data_policy = DataPolicy{true, true};
  rows[2].provider_name = "NOVITA";
  const PolicyList policies = {{"deepinfra", false, false}, {"deep-infra", true, true}, {"novita", true, false}};
  data_policy::annotate(rows, policies);
  EXPECT_EQ(rows[0].data_policy, (DataPolicy{false, false}));  // the first match in list order
  EXPECT_EQ(rows[1].data_policy, std::nullopt);
  EXPECT_EQ(rows[2].data_policy, (DataPolicy{true, false}));

  rows[1].data_policy = DataPolicy{true, true};
  data_policy::annotate(rows, {});
  EXPECT_EQ(rows[1].data_policy, (DataPolicy{true, true}));  // an empty list changes nothing
}

}  // namespace corvane::settings::model_page_test
