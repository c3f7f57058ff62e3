// MCP server entries: the name rule, the list check and its order, the lenient list readers with their
// labels, and the forms of entries, transports and HTTP authentication.
#include "settings/document/mcp_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/roads.h"
#include "settings/document/settings_notice.h"

namespace corvane::settings::mcp_server_test {

nlohmann::json doc(std::string_view text) {
  auto v = json::parse_document(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

TEST(McpServerName, Rule) {
  const std::pair<std::string, bool> rows[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"_", true},
      {"-", true},
      {"..", true},
      {"a_b", true},
      {"my-server.prod", true},
      {"a__b", false},
      {"__a", false},
      {"a__", false},
      {"a b", false},
      {"caf\u00e9", false},
      {"a/b", false},
  };
  for (const auto& [name, valid] : rows) {
    EXPECT_EQ(mcp_settings::is_valid_server_name(name), valid) << name;
  }
}

McpServerSetting server(std::string name, bool stdio, std::string target) {
  McpServerSetting s;
  s.name = std::move(name);
  if (stdio) {
    s.transport.v = McpTransportSetting::Stdio{std::move(target), {}, {}, {}};
  } else {
    s.transport.v = McpTransportSetting::Http{std::move(target), {}};
  }
  return s;
}

TEST(McpServerList, CheckOrderNameThenTransportThenRepeat) {
  struct Row {
    std::vector<McpServerSetting> list;
    std::string message;  // empty: passes
  };
  McpServerSetting disabled = server("off", false, "\u00a0");
  disabled.enabled = false;
  const std::vector<Row> rows = {
      {{server("a__b", true, " ")}, "invalid MCP server name `a__b`"},
      {{server("fs", true, "x"), server("fs", true, " ")}, "MCP server `fs` has an invalid transport: stdio command is empty"},
      {{server("fs", true, "x"), server("fs", false, "https://h")}, "duplicate MCP server name `fs`"},
      {{disabled}, "MCP server `off` has an invalid transport: http url is empty"},
      {{server("fs", true, "x"), server("FS", true, "x")}, ""},
  };
  for (const Row& row : rows) {
    auto ok = mcp_settings::validate_servers(row.list);
    EXPECT_EQ(ok ? std::string() : ok.error().message(), row.message);
  }
  auto e = mcp_settings::validate_servers({server("x", true, "")});
  EXPECT_EQ(e.error().debug(), R"(InvalidTransport { server: "x", reason: "stdio command is empty" })");
}

TEST(McpServerList, ReadersLabelDroppedEntriesWithProjectPrefixes) {
  std::vector<DroppedEntry> dropped;
  const auto global = doc(R"([{"name":"gh"},{"name":5,"transport":{"kind":"http","url":"u"}},
                              {"name":"ok","transport":{"kind":"http","url":"u"}},"str"])");
  const auto servers = mcp_settings::read_servers(&global, dropped);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "ok");
  const auto projects = doc(R"({"p-1":[{"name":"fs","enabled":"yes","transport":{"kind":"stdio","command":"c"}}],
                                "p-2":null,"p-3":[{"transport":{"kind":"http","url":"u"}}],"p-4":[]})");
  const auto by_project = mcp_settings::read_project_servers(&projects, dropped);
  EXPECT_EQ(by_project.size(), 3u);
  EXPECT_TRUE(by_project.at("p-1").empty());
  EXPECT_TRUE(by_project.at("p-4").empty());
  EXPECT_FALSE(by_project.contains("p-2"));
  const std::vector<DroppedEntry> expected = {
      {"gh", "missing field `transport`"},
      {R"({"name":5,"transport":{"kind":"http","url":"u"}})", "invalid type: integer `5`, expected a string"},
      {R"("str")", "invalid type: string \"str\", expected struct McpServerSetting"},
      {"p-1: fs", "invalid type: string \"yes\", expected a boolean"},
      {"p-2: null", "project entry must be a list of servers"},
      {R"(p-3: {"transport":{"kind":"http","url":"u"}})", "missing field `name`"},
  };
  EXPECT_EQ(dropped, expected);

  std::vector<DroppedEntry> whole;
  const auto not_list = doc("{}");
  EXPECT_TRUE(mcp_settings::read_servers(&not_list, whole).empty());
  const auto not_map = doc("[]");
  EXPECT_TRUE(mcp_settings::read_project_servers(&not_map, whole).empty());
  EXPECT_TRUE(mcp_settings::read_servers(nullptr, whole).empty());
  const std::vector<DroppedEntry> expected_whole = {
      {"{}", "mcp_servers must be a list of servers"},
      {"[]", "project_mcp_servers must be an object of project \u2192 servers"},
  };
  EXPECT_EQ(whole, expected_whole);
}

TEST(McpServerList, ALabelNeverCarriesEnvironmentOrHeaderValues) {
  std::vector<DroppedEntry> dropped;
  const auto list = doc(R"([
      {"transport":{"kind":"stdio","command":"c","env":{"TOKEN":"s3cret-env"}}},
      {"transport":{"kind":"http","url":"u","auth":{"mode":"headers","headers":{"Authorization":"Bearer s3cret-hdr"}}}},
      ["fs",true,["stdio","c",[],{"TOKEN":"s3cret-pos"}]],
      {"name":"x","transport":{"kind":"stdio","command":"c","env":"TOKEN=s3cret-str"}}])");
  (void)mcp_settings::read_servers(&list, dropped);
  ASSERT_EQ(dropped.size(), 4u);
  for (const DroppedEntry& e : dropped) {
    EXPECT_EQ(e.label.find("s3cret"), std::string::npos) << e.label;
    EXPECT_EQ(e.why.find("s3cret"), std::string::npos) << e.why;
  }
  EXPECT_EQ(dropped[0].label, R"({"transport":{"command":"c","env":{"TOKEN":"<withheld>"},"kind":"stdio"}})");
}

struct FormRow {
  std::string input;
  std::string result;  // "=" and the compact writing, or the refusal
};

template <class T>
std::string read_write(std::string_view text) {
  auto v = T::from_json(doc(text));
  return v ? "=" + json::to_json(*v) : v.error().message();
}

TEST(McpServerForms, TransportsAndAuthentication) {
  const std::vector<FormRow> transports = {
      {R"({"kind":"stdio","command":"npx"})", R"(={"kind":"stdio","command":"npx","args":[],"env":{},"secret_env":[]})"},
      {R"({"command":"npx","kind":"stdio","env":{"B":"1","A":"2"},"x":1})",
       R"(={"kind":"stdio","command":"npx","args":[],"env":{"A":"2","B":"1"},"secret_env":[]})"},
      {R"(["stdio","c"])", R"(={"kind":"stdio","command":"c","args":[],"env":{},"secret_env":[]})"},
      {R"(["stdio"])", "invalid length 0, expected struct variant McpTransportSetting::Stdio with 4 elements"},
      {R"(["stdio","c",[],{},[],"x"])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["http"])", "invalid length 0, expected struct variant McpTransportSetting::Http with 2 elements"},
      {R"({"kind":"http","url":"u"})", R"(={"kind":"http","url":"u","auth":{"mode":"none"}})"},
      {R"({"kind":"http","url":"u","auth":null})", "invalid type: null, expected internally tagged enum HttpAuthSetting"},
      {R"({"kind":"stdio","args":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"ssh"})", "unknown variant `ssh`, expected `stdio` or `http`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"command":"c"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"null", "invalid type: null, expected internally tagged enum McpTransportSetting"},
      {R"({"kind":"stdio","command":"c","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const FormRow& row : transports) {
    EXPECT_EQ(read_write<McpTransportSetting>(row.input), row.result) << row.input;
  }
  const std::vector<FormRow> auths = {
      {R"({"mode":"none","scopes":["x"]})", R"(={"mode":"none"})"},
      {R"({"mode":1})", R"(={"mode":"headers","headers":{},"secret_headers":[]})"},
      {R"({"mode":2})", R"(={"mode":"oauth","scopes":[]})"},
      {R"({"mode":"oauth","scopes":["a","a"]})", R"(={"mode":"oauth","scopes":["a","a"]})"},
      {R"(["headers",{"b":"1","a":"2"},["S"]])", R"(={"mode":"headers","headers":{"a":"2","b":"1"},"secret_headers":["S"]})"},
      {R"({"mode":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"mode":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"mode":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"mode":"OAuth"})", "unknown variant `OAuth`, expected one of `none`, `headers`, `oauth`"},
      {"{}", "missing field `mode`"},
      {"[]", "missing field `mode`"},
      {R"(["none",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["headers",{},[],3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["oauth",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"mode":"headers","headers":[]})", "invalid type: sequence, expected a map"},
      {R"({"mode":"oauth","scopes":{}})", "invalid type: map, expected a sequence"},
  };
  for (const FormRow& row : auths) {
    EXPECT_EQ(read_write<HttpAuthSetting>(row.input), row.result) << row.input;
  }
}

TEST(McpServerForms, EntriesKeepUnknownMembersAfterTheirOwn) {
  const std::vector<FormRow> rows = {
      {R"({"name":"fs","transport":{"kind":"stdio","command":"npx"}})",
       R"(={"name":"fs","enabled":true,"transport":{"kind":"stdio","command":"npx","args":[],"env":{},"secret_env":[]},"undeferred_roles":[]})"},
      {R"({"zz":null,"name":"fs","aa":{"k":1},"transport":["http","u"]})",
       R"(={"name":"fs","enabled":true,"transport":{"kind":"http","url":"u","auth":{"mode":"none"}},"undeferred_roles":[],"aa":{"k":1},"zz":null})"},
      {"{}", "missing field `name`"},
      {R"({"args":1,"transport":{"kind":"stdio","args":5}})", "invalid type: integer `5`, expected a sequence"},
      {R"({"enabled":null,"name":"x"})", "invalid type: null, expected a boolean"},
      {R"(["fs",true,{"kind":"stdio","command":"c"}])", "invalid type: sequence, expected struct McpServerSetting"},
  };
  for (const FormRow& row : rows) {
    EXPECT_EQ(read_write<McpServerSetting>(row.input), row.result) << row.input;
  }
  EXPECT_EQ(mcp_settings::secret_scope("gh"), "gh");
  const std::string project = "0190a2b4-0000-7000-8000-000000000001";
  EXPECT_EQ(mcp_settings::secret_scope("gh", &project), "proj:" + project + ":gh");
}

}  // namespace corvane::settings::mcp_server_test
