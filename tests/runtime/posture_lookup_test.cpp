#include "runtime/posture_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace posture_lookup_test {

using namespace corvane;
using namespace corvane::runtime;
using events::PermissionMode;

struct Edge {
  const char* name;
  PostureTable::Map postures;
  std::vector<std::pair<const char*, const char*>> parents;  // child → parent on the hub
  const char* asked;
  std::optional<PermissionMode> want;
};

TEST(PostureLookup, Edges) {
  const auto accept = PermissionMode(PermissionMode::AcceptAll);
  const auto rules = PermissionMode(PermissionMode::RulesOnly);
  const Edge edges[] = {
      {"own entry beats an ancestor's subtree", {{"c", {rules, false}}, {"p", {accept, true}}}, {{"c", "p"}}, "c", rules},
      {"a parent without the subtree flag is passed over for the grandparent",
       {{"p", {rules, false}}, {"g", {accept, true}}}, {{"c", "p"}, {"p", "g"}}, "c", accept},
      {"a parent loop gives none", {{"x", {accept, false}}}, {{"c", "a"}, {"a", "b"}, {"b", "a"}}, "c", std::nullopt},
      {"a loop back to the asker gives none", {}, {{"c", "a"}, {"a", "c"}}, "c", std::nullopt},
      {"unregistered and without an entry", {{"p", {accept, true}}}, {}, "c", std::nullopt},
      {"registered root without an entry", {}, {{"c", "p"}}, "c", std::nullopt},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.name);
    auto table = std::make_shared<PostureTable>();
    table->replace(e.postures);
    bus_hub::Table hub;
    for (auto [child, parent] : e.parents) {
      LineageEntry l;
      l.handle = AgentHandle(child);
      l.parent = AgentHandle(parent);
      hub.emplace(AgentHandle(child), bus_hub::Registration{l});
    }
    int reads = 0;
    PostureLookup lookup(table, [&] {
      ++reads;
      return hub;
    });
    EXPECT_EQ(lookup.posture_for(e.asked), e.want);
    EXPECT_LE(reads, 1);
  }
}

TEST(PostureLookup, SeesTheReplacedTable) {
  auto table = std::make_shared<PostureTable>();
  PostureLookup lookup(table, nullptr);
  EXPECT_EQ(lookup.posture_for("c"), std::nullopt);
  table->replace({{"c", {PermissionMode(PermissionMode::Auto), false}}});
  EXPECT_EQ(lookup.posture_for("c"), PermissionMode(PermissionMode::Auto));
}

TEST(PanicPayloadText, Forms) {
  EXPECT_EQ(supervision::panic_payload_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(supervision::panic_payload_text(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(supervision::panic_payload_text(std::make_exception_ptr("borrowed")), "borrowed");
  EXPECT_EQ(supervision::panic_payload_text(std::make_exception_ptr(42)), "non-string panic payload");
}

}  // namespace posture_lookup_test
