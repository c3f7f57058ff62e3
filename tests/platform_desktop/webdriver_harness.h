#pragma once
// Drives the real shell window through WebKitWebDriver, for end-to-end tests of the shell and of the web
// interface.
//
//   class MyTest : public corvane::testkit::WebDriverFixture {};
//   TEST_F(MyTest, Opens) {
//     auto session = driver().new_session(SHELL_SMOKE_PATH, {"--serve", "--app-root", ui_dist});
//     ASSERT_TRUE(session) << session.error();
//     auto title = driver().execute(*session, "return document.title");           // JSON text
//     auto reply = driver().execute_async(*session,
//         "window.__BRISKLODE_INTERNALS__.invoke('echo', {x: 1}).then(arguments[0])");
//     auto png = driver().screenshot(*session);                                   // PNG bytes
//     driver().delete_session(*session);
//   }
//
// The fixture starts, per test, a private Xvfb (its display number read from -displayfd) and
// WebKitWebDriver on 127.0.0.1 at a free port, both in process groups of their own, with HOME and the XDG
// folders in a fresh temporary folder (so no test sees another's WebKit data or instance lock). Both die
// with the test process (PR_SET_PDEATHSIG, set from the main thread that spawned them), and TearDown
// kills their groups. The driver starts the shell program with "--automation" and the given arguments; the smoke program (brisklode-shell-smoke --serve) serves a folder as the app: root and
// answers the smoke commands. Nothing here has a give-up timer: the CTest time-out bounds a hung call.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testkit {

// A minimal W3C WebDriver client over libcurl. Every result is the "value" member of the driver's reply
// as JSON text, or the error message the driver sent.
class WebDriverClient {
 public:
  explicit WebDriverClient(std::string base_url);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  // Starts the program at `binary` with "--automation" and `args`; returns the session id.
  std::expected<std::string, std::string> new_session(const std::string& binary, const std::vector<std::string>& args);
  std::expected<std::string, std::string> navigate(const std::string& session, const std::string& url);
  std::expected<std::string, std::string> current_url(const std::string& session);
  // `script` is a function body; `return` gives the value.
  std::expected<std::string, std::string> execute(const std::string& session, const std::string& script);
  // `script` calls its last argument with the value when done; `args_json` is the JSON array of the
  // arguments before it.
  std::expected<std::string, std::string> execute_async(const std::string& session, const std::string& script,
                                                        const std::string& args_json = "[]");
  std::expected<std::string, std::string> screenshot(const std::string& session);  // PNG bytes
  std::expected<std::string, std::string> delete_session(const std::string& session);

  // Raw call: method "GET"/"POST"/"DELETE", path below the base URL, JSON body for POST.
  std::expected<std::string, std::string> call(const std::string& method, const std::string& path,
                                               const std::string& body = {});

 private:
  std::string base_;
  void* curl_;
};

class WebDriverFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  WebDriverClient& driver() { return *client_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  pid_t xvfb_ = -1;
  pid_t webdriver_ = -1;
  std::unique_ptr<WebDriverClient> client_;
};

}  // namespace corvane::testkit
