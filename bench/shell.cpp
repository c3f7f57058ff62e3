// The desktop shell beside plain WebKitGTK, in one run:
//   invoke      1,000 sequential page->native->page commands (p50/p99)  beside a page-local loop of
//               1,000 awaited resolved Promises (p50/p99)
//   channel     100,000 live items batched (one evaluation per main-loop turn) beside one script
//               evaluation per item, both until the page has handled the last item
//   cold start  spawn to first paint of the shell window on the smoke page beside a bare WebKitGTK
//               window loading the same page from a file (median of 5)
//   memory      PSS of the shell's process tree (UI, web and network processes) beside the bare window's
// Needs a display; without DISPLAY it starts its own Xvfb.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/shell.h"

using namespace corvane::platform::desktop;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

const fs::path kPage = fs::path(CORVANE_SOURCE_DIR) / "tests/platform_desktop/page";
constexpr int kItems = 100000;

double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

fs::path scratch_dir() {
  char tmpl[] = "/tmp/brisklode-bench-XXXXXX";
  return mkdtemp(tmpl);
}

ShellOptions bench_options(const fs::path& scratch) {
  ShellOptions o;
  o.assets = folder_assets(kPage);
  o.single_instance = false;
  o.webkit_data_dir = scratch / "data";
  o.webkit_cache_dir = scratch / "cache";
  Grant main_only{.local = true, .window_patterns = {"main"}, .scope = std::nullopt};
  for (const char* c : {"echo", "stream", "done"}) o.context.acl.grant(c, main_only);
  return o;
}

// --- in-process figures: invoke round trips and channel throughput -------------------------------------

int run_throughput() {
  fs::path scratch = scratch_dir();
  Shell shell(bench_options(scratch));
  SteadyClock::time_point started;
  std::vector<std::thread> workers;
  std::function<void()> on_done;
  // Sequential calls: the gap between two arrivals is one whole round trip (reply to the page, the
  // page's next call back), measured here with the steady clock rather than the page's coarse timer.
  std::vector<double> gaps;
  std::optional<SteadyClock::time_point> last_echo;
  shell.set_invoke_handler([&](CommandInvocation& call) {
    if (call.name == "echo") {
      auto now = SteadyClock::now();
      if (last_echo) gaps.push_back(std::chrono::duration<double, std::milli>(now - *last_echo).count());
      last_echo = now;
      call.responder.resolve(call.args_json);
      return true;
    }
    if (call.name == "done") {
      call.responder.resolve("null");
      if (on_done) on_done();
      return true;
    }
    if (call.name == "stream") {
      auto args = nlohmann::json::parse(call.args_json);
      auto ch = shell.channel(args["channel"].get<std::string>());
      call.responder.resolve("null");
      started = SteadyClock::now();
      workers.emplace_back([ch = *ch] {
        for (int i = 0; i < kItems; ++i) ch.send("{\"n\":" + std::to_string(i) + "}");
        ch.end();
      });
      return true;
    }
    return false;
  });
  shell.on_page_loaded([&] {
    shell.on_page_loaded(nullptr);
    const char* invoke_js = R"(
      const I = window.__BRISKLODE_INTERNALS__;
      for (let i = 0; i < 50; i++) await I.invoke('warm', {i}).catch(() => {});
      await I.invoke('echo', {i: -1});
      for (let i = 0; i < 1000; i++) await I.invoke('echo', {i});
      const N = 1000000;
      const t = performance.now();
      for (let i = 0; i < N; i++) await Promise.resolve({i});
      return {local_ms: (performance.now() - t) / N};)";
    shell.call_page(invoke_js, [&](std::expected<std::string, std::string> r) {
      if (!r) {
        std::printf("invoke bench failed: %s\n", r.error().c_str());
        shell.quit();
        return;
      }
      auto j = nlohmann::json::parse(*r);
      std::sort(gaps.begin(), gaps.end());
      double mean = 0;
      for (double g : gaps) mean += g / gaps.size();
      std::printf("invoke round trip (1,000 sequential)   p50 %.3f ms  p99 %.3f ms  mean %.3f ms   | anchor: awaited resolved Promise in the page, mean %.5f ms (%.0fx cheaper; below the page clock's resolution for p50/p99)\n",
                  gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], mean, j["local_ms"].get<double>(),
                  mean / j["local_ms"].get<double>());
      // Batched channel: until the page has handled the end marker.
      on_done = [&] {
        double batched = ms_since(started);
        on_done = nullptr;
        // Anchor: the same items, one script evaluation each, into a channel of the page.
        shell.call_page("window.__bench = new window.__BRISKLODE_INTERNALS__.Channel(); window.__benchN = 0;"
                        "window.__bench.onmessage = () => { window.__benchN++; }; return window.__bench.id;",
                        [&, batched](std::expected<std::string, std::string> id) {
                          auto* view = static_cast<WebKitWebView*>(shell.native_view());
                          auto t0 = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
                          auto left = std::make_shared<int>(kItems);
                          struct Ctx {
                            std::shared_ptr<int> left;
                            std::shared_ptr<SteadyClock::time_point> t0;
                            double batched;
                            Shell* shell;
                          };
                          for (int i = 0; i < kItems; ++i) {
                            std::string s = "window.__BRISKLODE_INTERNALS__.deliver(" + id.value_or("0") + "," +
                                            std::to_string(i) + ",[{\"n\":" + std::to_string(i) + "}],null);";
                            webkit_web_view_evaluate_javascript(
                                view, s.c_str(), -1, nullptr, nullptr, nullptr,
                                [](GObject* src, GAsyncResult* res, gpointer data) {
                                  std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                                  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                                  if (v) g_object_unref(v);
                                  if (--*c->left == 0) {
                                    double single = std::chrono::duration<double, std::milli>(SteadyClock::now() - *c->t0).count();
                                    std::printf("channel 100,000 items batched          %.1f ms (%.0f items/s)   | anchor: one evaluation per item %.1f ms  (batched %.1fx faster; target >= 5x)\n",
                                                c->batched, kItems / (c->batched / 1000), single, single / c->batched);
                                    c->shell->quit();
                                  }
                                },
                                new Ctx{left, t0, batched, &shell});
                          }
                        });
      };
      shell.call_page(R"(
        const I = window.__BRISKLODE_INTERNALS__;
        let n = 0;
        const ch = new I.Channel((d) => { if ('end' in d) I.invoke('done', {n}); else n++; });
        I.invoke('stream', {channel: ch});
        return null;)",
                      [](auto) {});
    });
  });
  int status = shell.run(0, nullptr);
  for (auto& t : workers) t.join();
  fs::remove_all(scratch);
  std::fflush(stdout);
  return status;
}

// --- child modes for cold start and memory ---------------------------------------------------------

// Prints "painted" once two animation frames have passed after the load, then waits to be killed.
void report_paint(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", -1,
      nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) g_object_unref(v);
        std::printf("painted\n");
        std::fflush(stdout);
      },
      nullptr);
}

int child_shell() {
  fs::path scratch = scratch_dir();
  Shell shell(bench_options(scratch));
  shell.on_page_loaded([&] { report_paint(static_cast<WebKitWebView*>(shell.native_view())); });
  int status = shell.run(0, nullptr);
  fs::remove_all(scratch);
  return status;
}

int child_bare() {
  gtk_init(nullptr, nullptr);
  fs::path scratch = scratch_dir();
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (scratch / "data").c_str(), "base-cache-directory",
      (scratch / "cache").c_str(), "is-ephemeral", TRUE, nullptr));
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) report_paint(v);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  std::string uri = "file://" + (kPage / "index.html").string();
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_main();
  fs::remove_all(scratch);
  return 0;
}

// --- the parent: spawn, time to "painted", PSS of the tree -----------------------------------------

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

double pss_mib(pid_t root) {
  long kib = 0;
  for (pid_t p : tree_of(root)) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        kib += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return kib / 1024.0;
}

struct StartFigure {
  double ms = 0;
  double pss = 0;
};

StartFigure start_once(const std::string& self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return {};
  auto t0 = SteadyClock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setpgid(0, 0);
    execl(self.c_str(), self.c_str(), mode, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; got.find("painted") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  StartFigure f;
  f.ms = ms_since(t0);
  // Let the processes settle for a moment before reading their memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.pss = pss_mib(pid);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t own_display() {
  if (std::getenv("DISPLAY")) return -1;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setpgid(0, 0);
    std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(ready[1]);
  std::string display;
  char buf[16];
  for (ssize_t n; display.find('\n') == std::string::npos && (n = read(ready[0], buf, sizeof buf)) > 0;) display.append(buf, n);
  close(ready[0]);
  display.resize(display.find('\n') == std::string::npos ? 0 : display.find('\n'));
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--child-shell") return child_shell();
  if (mode == "--child-bare") return child_bare();
  if (mode == "--throughput") return run_throughput();
  setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  pid_t xvfb = own_display();
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<double> shell_ms, bare_ms, shell_pss, bare_pss;
  for (int i = 0; i < 5; ++i) {
    auto s = start_once(self, "--child-shell");
    auto b = start_once(self, "--child-bare");
    shell_ms.push_back(s.ms);
    shell_pss.push_back(s.pss);
    bare_ms.push_back(b.ms);
    bare_pss.push_back(b.pss);
  }
  std::printf("cold start to first paint (median of 5)  %.0f ms   | anchor: bare WebKitGTK window %.0f ms  (%.2fx; target <= 1.3x)\n",
              median(shell_ms), median(bare_ms), median(shell_ms) / median(bare_ms));
  std::printf("PSS of the process tree (median of 5)    %.1f MiB  | anchor: bare WebKitGTK window %.1f MiB  (+%.1f MiB; target <= +20 MB)\n",
              median(shell_pss), median(bare_pss), median(shell_pss) - median(bare_pss));
  std::fflush(stdout);
  int status = 0;
  pid_t child = fork();
  if (child == 0) _exit(run_throughput());
  waitpid(child, &status, 0);
  if (xvfb > 0) {
    kill(-xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
