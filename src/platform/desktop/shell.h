#pragma once
// The desktop shell: one GTK window ("main") with one WebKit view, the app: and mockup: schemes, the
// command bridge the page calls, live channels pushed to the page, single instance and the exit event.
// No GTK or WebKit header leaks from here; only the main thread (the one that calls run()) touches them.
//
//   Shell shell(ShellOptions{.context = build_app_context(), .assets = folder_assets("ui/dist")});
//   shell.set_invoke_handler([](CommandInvocation& call) {
//     if (call.name != "ping") return false;            // the shell answers "Command x not found"
//     call.responder.resolve("\"pong\"");                 // from any thread, exactly once
//     return true;
//   });
//   return shell.run();                                  // owns the main thread until exit
//
// The page side: a script in the page's own world defines window.__BRISKLODE_INTERNALS__ with
// invoke(cmd, args) -> Promise, Channel (written as "__CHANNEL__:<id>" in arguments, its onmessage gets
// {index, message} deliveries and then {index, end: true}) and inShell. The command handler itself lives
// in an isolated script world reached only through DOM events of the top document, and only while that
// document is served from app://main; a framed page (mockup:) cannot reach it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app_context.h"
#include "platform/desktop/attention_toast.h"

namespace corvane::platform::desktop {

class ShellCore;

// Answers one page call, from any thread, exactly once. A responder dropped unanswered rejects the
// call with the JSON string "command dropped without an answer", so no page promise waits forever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, std::string json)> answer);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `json` is one JSON value as text (our writer's output). Later calls are ignored.
  void resolve(std::string json);
  void reject(std::string json);
  bool answered() const { return !answer_; }

 private:
  std::function<void(bool, std::string)> answer_;
};

struct CommandInvocation {
  std::string name;            // the key as invoked, compared byte for byte
  std::string args_json;       // the argument object as JSON text; "{}" when the page sent none
  std::string window_label;    // "main"
  const CommandScope* scope = nullptr;  // the admitting grant's scope, if any
  Responder responder;
};

// Takes the call (true, then answers through the responder, now or later from any thread) or leaves it
// (false: the shell answers "Command <name> not found"). Runs on the main thread.
using InvokeHandler = std::function<bool(CommandInvocation& call)>;

// A live channel into the page. Copies share one channel; every member is thread-safe and never blocks
// on the page: items are queued and flushed once per main-loop turn in one script evaluation.
class ChannelSender {
 public:
  ChannelSender() = default;
  // Queues one item: one JSON value as text, as our JSON writer wrote it (it is placed in the
  // delivering script as is, so it must never be unchecked outside text). False once the channel is
  // dropped (ended, the page reloaded, or a delivery failed); the item is then discarded.
  bool send(std::string message_json) const;
  // Queues the end marker after the items already sent; later sends return false.
  bool end() const;
  bool open() const;
  std::uint32_t id() const;

  struct State;  // the shell's own

 private:
  friend class ShellCore;
  explicit ChannelSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Answers one request of a custom scheme, from any thread, exactly once (dropped: a 500).
class SchemeResponder {
 public:
  struct Reply {
    int status = 200;
    std::string mime = "text/html";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  SchemeResponder() = default;
  explicit SchemeResponder(std::function<void(Reply)> answer) : answer_(std::move(answer)) {}
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) noexcept = default;
  ~SchemeResponder();
  void respond(Reply reply);

 private:
  std::function<void(Reply)> answer_;
};

// Called on the main thread with the full URI ("mockup://localhost/<id>"); may answer later.
using SchemeHandler = std::function<void(const std::string& uri, SchemeResponder responder)>;

// Files of the app: scheme. Paths are relative, "/" separated, without a leading "/".
class AssetProvider {
 public:
  struct Asset {
    std::string mime;
    std::string bytes;
  };
  virtual ~AssetProvider() = default;
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// Serves a folder of built files (ui/dist in test builds). Paths that leave the folder, through ".."
// or a link, are not found.
std::shared_ptr<AssetProvider> folder_assets(std::filesystem::path root);

// Opens http(s) and mailto links outside the window.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// Launches through GIO's default handler for the URI: the browser is not our child and outlives us.
std::shared_ptr<BrowserOpener> system_opener();

enum class RunEvent { Ready, Exit };

struct ShellOptions {
  ApplicationContext context = build_app_context();
  std::shared_ptr<AssetProvider> assets;
  // WebKit's own folders; empty: $XDG_DATA_HOME/<identifier>/webkit and $XDG_CACHE_HOME/<identifier>/webkit.
  std::filesystem::path webkit_data_dir;
  std::filesystem::path webkit_cache_dir;
  bool automation = false;  // driven by WebKitWebDriver
  bool no_gpu = false;
  // Empty: SingleInstance::default_folder(identifier). `single_instance` false skips the guard.
  bool single_instance = true;
  std::filesystem::path instance_folder;
  std::shared_ptr<BrowserOpener> opener;             // null: system_opener()
  std::shared_ptr<NotificationService> notifications;  // null: the session bus's Notifications
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Before run(): the command handler, extra schemes ("mockup"), the setup hook (runs once on the
  // main thread after the window exists; an error ends run() with status 1) and the run-event callback.
  void set_invoke_handler(InvokeHandler handler);
  void register_scheme(std::string scheme, SchemeHandler handler);
  void set_setup_hook(std::function<std::expected<void, std::string>(Shell&)> hook);
  void on_run_event(std::function<void(RunEvent)> callback);
  // Called on the main thread when a second copy asked for the window, after it was presented.
  void on_second_instance(std::function<void()> callback);
  // Called on the main thread each time the page finished loading.
  void on_page_loaded(std::function<void()> callback);

  // Runs the main loop until the window closes, SIGTERM arrives or quit() is called; returns the exit
  // status. A second copy (another holds the instance lock) asks the first to present its window and
  // returns 0 without opening one. Call once, from the thread that will be the main thread.
  int run(int argc, char** argv);

  // Any thread.
  void post(std::function<void()> fn);
  void quit();
  // The application handle for the attention toast (window focus, notifications).
  std::shared_ptr<DesktopApp> app_handle();
  const ApplicationContext& context() const;

  // Main thread only.
  // The channel named by an argument text "__CHANNEL__:<id>" of the current page, or none.
  std::optional<ChannelSender> channel(std::string_view argument);
  void present_main_window();
  // Evaluates `script` in the page's own world (an async function body: it may await and must
  // return a JSON-serialisable value); `done` gets the result's JSON text or the error message.
  void call_page(std::string body, std::function<void(std::expected<std::string, std::string>)> done);
  // Reloads the page; channels of the old page are dropped when the new load starts.
  void reload();
  // GtkWindow* and WebKitWebView*, for programs that need more than this face.
  void* native_window();
  void* native_view();

 private:
  std::shared_ptr<ShellCore> core_;
};

// Flags the shell understands on the command line: "--automation", "--no-gpu".
struct ShellFlags {
  bool automation = false;
  bool no_gpu = false;
};
ShellFlags parse_shell_flags(int argc, char** argv);

}  // namespace corvane::platform::desktop
