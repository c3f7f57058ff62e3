#include "platform_desktop/webdriver_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace corvane::testkit {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The value of a reply, or its error message.
std::expected<std::string, std::string> value_of(const std::string& reply) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("value")) return std::unexpected("unreadable reply: " + reply);
  const auto& v = j["value"];
  // A driver error carries the error code and its message as texts; a script's own answer may well hold
  // an "error" member of another shape.
  if (v.is_object() && v.contains("error") && v["error"].is_string() && v.contains("message") &&
      v["message"].is_string()) {
    return std::unexpected(v["error"].get<std::string>() + ": " + v.value("message", std::string()));
  }
  return v.dump();
}

// Spawns `argv` in a new process group that dies with this process. Called from the test's main thread,
// which lives as long as the test: PR_SET_PDEATHSIG fires when the spawning thread ends.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void end_group(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

WebDriverClient::WebDriverClient(std::string base_url) : base_(std::move(base_url)), curl_(curl_easy_init()) {}

WebDriverClient::~WebDriverClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::expected<std::string, std::string> WebDriverClient::call(const std::string& method, const std::string& path,
                                                              const std::string& body) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  std::string url = base_ + path;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::unexpected(std::string("webdriver call failed: ") + curl_easy_strerror(rc));
  return value_of(reply);
}

std::expected<std::string, std::string> WebDriverClient::new_session(const std::string& binary,
                                                                     const std::vector<std::string>& args) {
  // The driver passes the arguments as they are: the shell learns from this flag that it is driven.
  std::vector<std::string> all{"--automation"};
  all.insert(all.end(), args.begin(), args.end());
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", all}}}}}}}};
  auto v = call("POST", "/session", caps.dump());
  if (!v) return v;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (!j.is_object() || !j.contains("sessionId")) return std::unexpected("no session id in " + *v);
  return j["sessionId"].get<std::string>();
}

std::expected<std::string, std::string> WebDriverClient::navigate(const std::string& session, const std::string& url) {
  return call("POST", "/session/" + session + "/url", nlohmann::json{{"url", url}}.dump());
}

std::expected<std::string, std::string> WebDriverClient::current_url(const std::string& session) {
  return call("GET", "/session/" + session + "/url");
}

std::expected<std::string, std::string> WebDriverClient::execute(const std::string& session, const std::string& script) {
  return call("POST", "/session/" + session + "/execute/sync",
              nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}}.dump());
}

std::expected<std::string, std::string> WebDriverClient::execute_async(const std::string& session,
                                                                       const std::string& script,
                                                                       const std::string& args_json) {
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_array()) return std::unexpected("the script's arguments are not a JSON array: " + args_json);
  return call("POST", "/session/" + session + "/execute/async",
              nlohmann::json{{"script", script}, {"args", std::move(args)}}.dump());
}

std::expected<std::string, std::string> WebDriverClient::screenshot(const std::string& session) {
  auto v = call("GET", "/session/" + session + "/screenshot");
  if (!v) return v;
  std::string b64 = nlohmann::json::parse(*v).get<std::string>();
  gsize size = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &size);
  std::string png(reinterpret_cast<char*>(bytes), size);
  g_free(bytes);
  return png;
}

std::expected<std::string, std::string> WebDriverClient::delete_session(const std::string& session) {
  return call("DELETE", "/session/" + session);
}

void WebDriverFixture::SetUp() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/WebKitWebDriver", X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "Xvfb or WebKitWebDriver is missing; run scripts/install-deps";
    GTEST_SKIP() << "Xvfb or WebKitWebDriver is missing";
  }
  char tmpl[] = "/tmp/brisklode-webdriver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  home_ = tmpl;
  for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home_ / sub);
  std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                  "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "ASAN_OPTIONS=detect_leaks=0"};

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                env, ready[1]);
  ::close(ready[1]);
  std::string display;
  char buf[32];
  for (ssize_t n; display.find('\n') == std::string::npos && (n = ::read(ready[0], buf, sizeof buf)) > 0;) {
    display.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb did not report its display";
  display.resize(display.find('\n'));
  env.push_back("DISPLAY=:" + display);

  int port = free_port();
  webdriver_ = spawn({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)}, env);
  // The driver says nothing when it listens: knock until it answers (or it died).
  while (!accepts_connections(port)) {
    int status = 0;
    ASSERT_EQ(::waitpid(webdriver_, &status, WNOHANG), 0) << "WebKitWebDriver exited with status " << status;
    sched_yield();
  }
  client_ = std::make_unique<WebDriverClient>("http://127.0.0.1:" + std::to_string(port));
}

void WebDriverFixture::TearDown() {
  client_.reset();
  end_group(webdriver_);
  end_group(xvfb_);
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

}  // namespace corvane::testkit
