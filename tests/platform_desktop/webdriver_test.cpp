// The shell driven from outside through WebKitWebDriver: session, load, script, invoke, screenshot.
#include <gtest/gtest.h>

#include <fstream>

#include "platform_desktop/webdriver_harness.h"

namespace {

class ShellWebDriver : public corvane::testkit::WebDriverFixture {};

TEST_F(ShellWebDriver, SessionLoadScriptInvokeScreenshot) {
  auto session = driver().new_session(SHELL_SMOKE_PATH, {"--serve", "--instance-dir",
                                                         (home() / "run" / "instance").string()});
  ASSERT_TRUE(session) << session.error();

  ASSERT_TRUE(driver().navigate(*session, "app://main/index.html"));
  EXPECT_EQ(driver().current_url(*session).value_or(""), R"("app://main/index.html")");
  EXPECT_EQ(driver().execute(*session, "return document.title").value_or(""), R"("Brisklode shell smoke")");
  EXPECT_EQ(driver().execute(*session, "return document.getElementById('status').textContent").value_or(""),
            R"("in shell")");

  auto echoed = driver().execute_async(*session,
      "const done = arguments[0];"
      "window.__BRISKLODE_INTERNALS__.invoke('echo', {from: 'webdriver', n: 7}).then(done, (e) => done({error: e}));");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, R"({"from":"webdriver","n":7})");
  auto refused = driver().execute_async(*session,
      "const done = arguments[0];"
      "window.__BRISKLODE_INTERNALS__.invoke('plugin:process|exit').then(() => done('resolved'), done);");
  EXPECT_EQ(refused.value_or(""), R"("Command plugin:process|exit not allowed by ACL")");

  auto png = driver().screenshot(*session);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Kept for a person to look at; never compared by pixel.
  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / "shell-webdriver.png", std::ios::binary) << *png;

  EXPECT_TRUE(driver().delete_session(*session));
}

}  // namespace
