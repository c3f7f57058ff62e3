// The interface's test build in the real window, driven through WebKitWebDriver: its fonts, the page's
// own transport both ways, and the page policy. The scripts are the interface's end-to-end scripts
// (ui/e2e), each sent after the prologue that waits for the page's hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform_desktop/webdriver_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class InterfaceWindow : public corvane::testkit::WebDriverFixture {
 protected:
  void SetUp() override {
    WebDriverFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(dist_ / "index.html"))
        << dist_ << " is missing: build the interface's test build (cd ui && npm run build:e2e)";
    auto session = driver().new_session(SHELL_SMOKE_PATH, {"--serve", "--app-root", dist_.string(), "--instance-dir",
                                                           (home() / "run" / "instance").string()});
    ASSERT_TRUE(session) << session.error();
    session_ = *session;
    ASSERT_TRUE(driver().navigate(session_, "app://main/index.html"));
  }

  void TearDown() override {
    if (!session_.empty()) {
      EXPECT_TRUE(driver().delete_session(session_));
    }
    WebDriverFixture::TearDown();
  }

  // Runs one end-to-end script with its arguments and returns its answer.
  json run(const std::string& name, const json& args = json::array()) {
    std::string body = read_file(scripts_ / "ready.js") + "\n" + read_file(scripts_ / name);
    auto answer = driver().execute_async(session_, body, args.dump());
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? json::parse(*answer, nullptr, false) : json();
  }

  json evaluate(const std::string& script) {
    auto value = driver().execute(session_, script);
    EXPECT_TRUE(value) << script << ": " << value.error();
    return value ? json::parse(*value, nullptr, false) : json();
  }

  const fs::path dist_ = fs::path(UI_SOURCE_DIR) / "dist-e2e";
  const fs::path scripts_ = fs::path(UI_SOURCE_DIR) / "e2e";
  std::string session_;
};

TEST_F(InterfaceWindow, TheFiveFacesLoadFromTheApplicationItself) {
  EXPECT_EQ(run("fonts.js"), json::parse(R"({
    "400 16px \"IBM Plex Sans\"": true, "500 16px \"IBM Plex Sans\"": true, "600 16px \"IBM Plex Sans\"": true,
    "400 16px \"IBM Plex Mono\"": true, "500 16px \"IBM Plex Mono\"": true})"));
  // Each face's file is the application's own: every font source resolves to app://main, and there are
  // five distinct files.
  json sources = evaluate(R"(
    const urls = new Set();
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules)
        if (rule instanceof CSSFontFaceRule)
          for (const m of rule.style.getPropertyValue('src').matchAll(/url\(\s*["']?([^"')]+)/g))
            urls.add(new URL(m[1], document.baseURI).href);
    return [...urls];)");
  ASSERT_TRUE(sources.is_array()) << sources;
  EXPECT_EQ(sources.size(), 5u) << sources;
  for (const auto& url : sources) {
    EXPECT_TRUE(url.get<std::string>().starts_with("app://main/assets/")) << url;
  }

  // The page as it first shows, its faces loaded.
  auto png = driver().screenshot(session_);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Kept for a person to look at; never compared by pixel.
  fs::create_directories(SCREENSHOT_DIR);
  std::ofstream(fs::path(SCREENSHOT_DIR) / "interface-window.png", std::ios::binary) << *png;
}

TEST_F(InterfaceWindow, CommandsGoThroughThePagesTransportBothWays) {
  EXPECT_EQ(evaluate("return window.__BRISKLODE_INTERNALS__.inShell;"), json(true));
  EXPECT_EQ(run("invoke.js", json::array({"plugin:app|version", json::object()})),
            json::parse(R"({"ok": true, "value": "1.2.3"})"));
  EXPECT_EQ(run("invoke.js", json::parse(R"(["echo", {"sessionId": "s1", "n": 7}])")),
            json::parse(R"({"ok": true, "value": {"sessionId": "s1", "n": 7}})"));
  // A granted name no handler knows, and one nobody granted, each in the interface's error shape.
  EXPECT_EQ(run("invoke.js", json::array({"session_list", json::object()})),
            json::parse(R"({"ok": false, "error": {"message": "Command session_list not found"}})"));
  EXPECT_EQ(run("invoke.js", json::array({"plugin:process|exit", json::object()})),
            json::parse(R"({"ok": false, "error": {"message": "Command plugin:process|exit not allowed by ACL"}})"));
  EXPECT_EQ(run("invoke.js", json::array({"fail_object", json::object()})),
            json::parse(R"({"ok": false, "error": {"code": "boom", "message": "object failure"}})"));
}

TEST_F(InterfaceWindow, PushedLiveItemsAreHandledInTheOrderSent) {
  EXPECT_EQ(run("live-subscribe.js"), json::parse(R"({"ok": true})"));
  json items = run("live-items.js", json::array({5}));
  json expected = json::array();
  for (int i = 0; i < 5; ++i) expected.push_back({{"type", "projectFilesChanged"}, {"projectId", "p" + std::to_string(i)}});
  EXPECT_EQ(items, expected);
}

TEST_F(InterfaceWindow, ThePagePolicyRefusesInlineCodeAndRemoteLoads) {
  json refusals = run("policy.js");
  ASSERT_TRUE(refusals.is_array()) << refusals;
  ASSERT_EQ(refusals.size(), 3u) << refusals;
  std::string directives;
  for (const auto& r : refusals) directives += r.value("directive", "?") + " ";
  EXPECT_NE(directives.find("script-src"), std::string::npos) << directives;
  EXPECT_NE(directives.find("style-src"), std::string::npos) << directives;
  EXPECT_NE(directives.find("img-src"), std::string::npos) << directives;
  EXPECT_EQ(evaluate("return window.__inlineScriptRan === undefined;"), json(true));
  EXPECT_EQ(evaluate("return getComputedStyle(document.body).outlineStyle;"), json("none"));

}

}  // namespace
