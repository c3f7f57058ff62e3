// brisklode-shell-smoke: opens the real shell window on a small page and proves the shell from inside
// it: commands both ways, errors, the page policy, a framed mockup page that cannot reach the bridge,
// live channels, a reload that drops a channel, and a second launch that presents the first window.
// Ends with the line "N passed, N failed" (exit 0 only when none failed).
//
//   brisklode-shell-smoke [--app-root DIR] [--serve] [--automation] [--no-gpu] [--instance-dir DIR]
//
// --serve opens the window on DIR (default: the smoke page) with the smoke commands and waits until it
// is closed or terminated (printing "page loaded" after each load and "exit event" once when it ends):
// the WebDriver harness drives it that way. Commands it answers: echo (the
// arguments back), fail_text, fail_object, big_reply (1 MiB), later (answered from another thread),
// stream {channel, count} (count items {"n": i} then the end), hold_channel {channel}, count_me, and
// live_subscribe {channel} (five live items {"type": "projectFilesChanged", "projectId": "p<i>"}, no end)
// with live_unsubscribe (answered null).
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/shell.h"

using namespace corvane::platform::desktop;

namespace {

struct RecordingOpener final : BrowserOpener {
  std::mutex mu;
  std::vector<std::string> opened;
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  }
};

struct Smoke {
  Shell* shell = nullptr;
  std::shared_ptr<RecordingOpener> opener;
  std::atomic<int> count_me{0};
  std::optional<ChannelSender> held;
  std::vector<std::thread> workers;
  int passed = 0;
  int failed = 0;

  void verdict(const std::string& name, bool ok, const std::string& detail = {}) {
    (ok ? passed : failed)++;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
  }
};

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

constexpr int kLiveItems = 5;

bool handle(Smoke& smoke, CommandInvocation& call) {
  auto args = nlohmann::json::parse(call.args_json, nullptr, false);
  if (call.name == "echo") {
    call.responder.resolve(call.args_json);
  } else if (call.name == "fail_text") {
    call.responder.reject(json_text("plain failure"));
  } else if (call.name == "fail_object") {
    call.responder.reject(R"({"code":"boom","message":"object failure"})");
  } else if (call.name == "big_reply") {
    call.responder.resolve(json_text(std::string(1 << 20, 'x')));
  } else if (call.name == "later") {
    smoke.workers.emplace_back([r = std::move(call.responder)]() mutable { r.resolve(json_text("later")); });
  } else if (call.name == "count_me") {
    smoke.count_me++;
    call.responder.resolve("null");
  } else if (call.name == "live_subscribe") {
    // As the live feed does: items pushed on the page's channel from another thread, in order.
    std::optional<ChannelSender> ch;
    if (args.is_object() && args.contains("channel") && args["channel"].is_string()) {
      ch = smoke.shell->channel(args["channel"].get<std::string>());
    }
    if (!ch) {
      call.responder.reject(json_text("invalid args `channel` for command `live_subscribe`"));
      return true;
    }
    call.responder.resolve("null");
    smoke.workers.emplace_back([ch = *ch] {
      for (int i = 0; i < kLiveItems; ++i) {
        ch.send(R"({"type":"projectFilesChanged","projectId":"p)" + std::to_string(i) + "\"}");
      }
    });
  } else if (call.name == "live_unsubscribe") {
    call.responder.resolve("null");
  } else if (call.name == "stream" || call.name == "hold_channel") {
    std::optional<ChannelSender> ch;
    if (args.is_object() && args.contains("channel") && args["channel"].is_string()) {
      ch = smoke.shell->channel(args["channel"].get<std::string>());
    }
    if (!ch) {
      call.responder.reject(json_text("invalid args `channel` for command `" + call.name + "`"));
      return true;
    }
    if (call.name == "hold_channel") {
      smoke.held = ch;
      call.responder.resolve(ch->send("0") ? "true" : "false");
      return true;
    }
    long count = args.value("count", 0L);
    call.responder.resolve("null");
    smoke.workers.emplace_back([ch = *ch, count] {
      for (long i = 0; i < count; ++i) ch.send("{\"n\":" + std::to_string(i) + "}");
      ch.end();
    });
  } else {
    return false;
  }
  return true;
}

// One step of the run: a script in the page compared with the JSON text it must return, or a native
// action; each calls `next` when done.
using Next = std::function<void()>;
using Step = std::function<void(Next)>;

Step check(Smoke& smoke, std::string name, std::string body, std::string expected) {
  return [&smoke, name, body, expected](Next next) {
    smoke.shell->call_page(body, [&smoke, name, expected, next](std::expected<std::string, std::string> got) {
      if (!got) {
        smoke.verdict(name, false, "script failed: " + got.error());
      } else {
        auto a = nlohmann::json::parse(*got, nullptr, false);
        auto b = nlohmann::json::parse(expected, nullptr, false);
        std::string shown = got->size() > 300 ? got->substr(0, 300) + "..." : *got;
        smoke.verdict(name, a == b, a == b ? "" : "got " + shown + ", want " + expected);
      }
      next();
    });
  };
}

std::string rejection(const std::string& call) {
  return "try { await " + call + "; return 'resolved'; } catch (e) { return e; }";
}

std::vector<Step> steps(Smoke& smoke, const std::string& self, const std::filesystem::path& instance_dir) {
  const std::string I = "const I = window.__BRISKLODE_INTERNALS__; ";
  std::vector<Step> s;
  s.push_back(check(smoke, "invoke resolves with the reply", I + "return await I.invoke('echo', {a: [1, 'two', null], b: {c: true}});",
                    R"({"a":[1,"two",null],"b":{"c":true}})"));
  s.push_back(check(smoke, "invoke without arguments sends an empty object", I + "return await I.invoke('echo');", "{}"));
  s.push_back(check(smoke, "an answer from another thread arrives", I + "return await I.invoke('later');", R"("later")"));
  s.push_back(check(smoke, "a text error rejects", I + rejection("I.invoke('fail_text')"), R"("plain failure")"));
  s.push_back(check(smoke, "an object error rejects with the object", I + rejection("I.invoke('fail_object')"),
                    R"({"code":"boom","message":"object failure"})"));
  s.push_back(check(smoke, "a 1 MiB reply arrives whole",
                    I + "const r = await I.invoke('big_reply'); return [r.length, r[0], r[r.length - 1]];",
                    R"([1048576,"x","x"])"));
  // Names the ACL grants but no handler knows, and names nobody granted.
  for (auto [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"session_list", "Command session_list not found"},
           {"plugin:event|listen", "Command plugin:event|listen not found"},
           {"Echo", "Command Echo not allowed by ACL"},
           {"echoo", "Command echoo not allowed by ACL"},
           {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
           {"plugin:dialog|save", "Command plugin:dialog|save not allowed by ACL"},
           {"plugin:notification|notify", "Command plugin:notification|notify not allowed by ACL"},
       }) {
    s.push_back(check(smoke, "refusal text for " + key, I + rejection("I.invoke('" + key + "')"), json_text(text)));
  }
  s.push_back(check(smoke, "plugin:app|version", I + "return await I.invoke('plugin:app|version');", R"("1.2.3")"));
  s.push_back(check(smoke, "plugin:opener|open_url opens an https URL",
                    I + "return await I.invoke('plugin:opener|open_url', {url: 'https://example.com/docs'});", "null"));
  s.push_back(check(smoke, "plugin:opener|open_url refuses a file URL",
                    I + rejection("I.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})"),
                    R"("Not allowed to open url file:///etc/passwd")"));
  s.push_back([&smoke](Next next) {
    std::lock_guard lock(smoke.opener->mu);
    smoke.verdict("the opener saw only the admitted URL",
                  smoke.opener->opened == std::vector<std::string>{"https://example.com/docs"});
    next();
  });
  s.push_back(check(smoke, "the policy blocks the inline script and admits the page's own",
                    "return [window.__inlineRan === undefined, window.__appRan === true];", "[true,true]"));
  s.push_back(check(smoke, "app: responses carry the production policy",
                    "const r = await fetch('app://main/index.html'); return r.headers.get('content-security-policy');",
                    json_text(std::string(kProductionCsp))));
  s.push_back(check(smoke, "the page knows it runs in the shell", "return window.__BRISKLODE_INTERNALS__.inShell;", "true"));
  s.push_back(check(smoke, "a mockup frame loads, sees no bridge, and its fetch and DOM reach nothing",
                    "return await window.__mockupReport;",
                    R"({"loaded":true,"bridge":false,"fetch":"refused","parentDom":"refused"})"));
  s.push_back([&smoke](Next next) {
    smoke.verdict("the mockup frame's postMessage and events invoked nothing", smoke.count_me.load() == 0);
    next();
  });
  s.push_back(check(smoke, "100,000 channel items arrive complete and in order, then the end",
                    I + R"(return await new Promise((resolve) => {
                      let expect = 0, bad = 0;
                      const ch = new I.Channel((d) => {
                        if ('end' in d) resolve({count: expect, bad, end: d.index});
                        else { if (d.index !== expect || d.message.n !== expect) bad++; expect++; }
                      });
                      I.invoke('stream', {channel: ch, count: 100000});
                    });)",
                    R"({"count":100000,"bad":0,"end":100000})"));
  s.push_back(check(smoke, "a channel is open while its page lives",
                    I + "window.__held = new I.Channel(); return await I.invoke('hold_channel', {channel: window.__held});",
                    "true"));
  s.push_back([&smoke](Next next) {
    smoke.shell->on_page_loaded([&smoke, next] {
      smoke.shell->on_page_loaded(nullptr);
      bool dropped = smoke.held && !smoke.held->send("1") && !smoke.held->open();
      smoke.verdict("a reload drops the channel", dropped);
      next();
    });
    smoke.shell->reload();
  });
  s.push_back([&smoke, self, instance_dir](Next next) {
    // A second copy with the same instance folder: it must exit 0 and this window must be presented.
    auto presented = std::make_shared<bool>(false);
    smoke.shell->on_second_instance([presented] { *presented = true; });
    gchar* argv[] = {const_cast<gchar*>(self.c_str()), const_cast<gchar*>("--instance-dir"),
                     const_cast<gchar*>(instance_dir.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
      smoke.verdict("a second launch exits 0 and presents the first window", false, error->message);
      g_error_free(error);
      next();
      return;
    }
    struct Wait {
      Smoke* smoke;
      std::shared_ptr<bool> presented;
      Next next;
    };
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
          std::unique_ptr<Wait> w(static_cast<Wait*>(data));
          g_spawn_close_pid(child);
          bool exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          w->smoke->verdict("a second launch exits 0 and presents the first window", exited_zero && *w->presented,
                            "exit status " + std::to_string(status) + ", presented " + (*w->presented ? "yes" : "no"));
          w->next();
        },
        new Wait{&smoke, presented, next});
  });
  return s;
}

std::string mockup_page() {
  return R"(<!doctype html><html><body><p>mockup frame</p><script>
(async () => {
  const report = { loaded: true };
  report.bridge = typeof window.__BRISKLODE_INTERNALS__ !== 'undefined' ||
    !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brisklode);
  document.dispatchEvent(new CustomEvent('brisklode:invoke', { detail: '1\n{"cmd":"count_me","args":{}}' }));
  parent.postMessage({ cmd: 'count_me', args: {} }, '*');
  try { await fetch('app://main/index.html'); report.fetch = 'reached'; } catch (e) { report.fetch = 'refused'; }
  try {
    parent.document.dispatchEvent(new CustomEvent('brisklode:invoke', { detail: '1\n{"cmd":"count_me","args":{}}' }));
    report.parentDom = 'reached';
  } catch (e) { report.parentDom = 'refused'; }
  parent.postMessage({ mockupReport: report }, '*');
})();
</script></body></html>)";
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path app_root = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/platform_desktop/page";
  std::filesystem::path instance_dir;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--app-root" && i + 1 < argc) app_root = argv[++i];
    if (a == "--instance-dir" && i + 1 < argc) instance_dir = argv[++i];
    if (a == "--serve") serve = true;
  }
  auto flags = parse_shell_flags(argc, argv);
  std::filesystem::path scratch;
  if (instance_dir.empty()) {
    char tmpl[] = "/tmp/brisklode-smoke-XXXXXX";
    scratch = mkdtemp(tmpl);
    instance_dir = scratch / "instance";
  }

  Smoke smoke;
  smoke.opener = std::make_shared<RecordingOpener>();
  ShellOptions options;
  options.assets = folder_assets(app_root);
  options.automation = flags.automation;
  options.no_gpu = flags.no_gpu;
  options.instance_folder = instance_dir;
  options.opener = smoke.opener;
  if (!scratch.empty()) {
    options.webkit_data_dir = scratch / "data";
    options.webkit_cache_dir = scratch / "cache";
  }
  Grant main_only{.local = true, .window_patterns = {"main"}, .scope = std::nullopt};
  for (const char* cmd : {"echo", "fail_text", "fail_object", "big_reply", "later", "stream", "hold_channel", "count_me"}) {
    options.context.acl.grant(cmd, main_only);
  }
  Shell shell(std::move(options));
  smoke.shell = &shell;
  shell.set_invoke_handler([&smoke](CommandInvocation& call) { return handle(smoke, call); });
  shell.register_scheme("mockup", [](const std::string&, SchemeResponder r) {
    r.respond({.status = 200, .mime = "text/html", .body = mockup_page(), .headers = {}});
  });

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto plan = std::make_shared<std::vector<Step>>();
  if (!serve) *plan = steps(smoke, self, instance_dir);
  auto index = std::make_shared<std::size_t>(0);
  auto advance = std::make_shared<std::function<void()>>();
  *advance = [&shell, plan, index, advance] {
    if (*index >= plan->size()) {
      shell.quit();
      return;
    }
    auto step = (*plan)[(*index)++];
    step([advance] { g_idle_add(+[](gpointer f) -> gboolean { (*static_cast<std::function<void()>*>(f))(); return G_SOURCE_REMOVE; }, advance.get()); });
  };
  // Lines a driver of --serve can wait for.
  shell.on_run_event([](RunEvent e) {
    if (e == RunEvent::Exit) {
      std::printf("exit event\n");
      std::fflush(stdout);
    }
  });
  if (serve) {
    shell.on_page_loaded([] {
      std::printf("page loaded\n");
      std::fflush(stdout);
    });
  }
  if (!serve) {
    shell.on_page_loaded([&shell, advance] {
      shell.on_page_loaded(nullptr);
      (*advance)();
    });
  }
  int status = shell.run(argc, argv);
  for (auto& t : smoke.workers) t.join();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  if (serve || status != 0 || (smoke.passed == 0 && smoke.failed == 0)) return status;
  std::printf("%d passed, %d failed\n", smoke.passed, smoke.failed);
  return smoke.failed == 0 ? 0 : 1;
}
