// The GTK 3 / WebKitGTK 4.1 shell. Everything that touches GTK or WebKit runs on the main thread; other
// threads reach it only through g_main_context_invoke / g_idle_add.
#include "platform/desktop/shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "platform/desktop/dbus_notifications.h"
#include "platform/desktop/single_instance.h"

namespace corvane::platform::desktop {

namespace {

constexpr const char* kBridgeWorld = "brisklode-bridge";
constexpr const char* kHandlerName = "brisklode";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kAppOrigin = "app://main";

// The page's side of the bridge, in the page's own world: promises, channels and the in-shell flag.
constexpr const char* kPageScript = R"JS((() => {
  if (window.__BRISKLODE_INTERNALS__) return;
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1, nextChannel = 1;
  document.addEventListener('brisklode:reply', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text.slice(cut + 2)); } catch (e) { call.reject(String(e)); return; }
    (text[cut + 1] === '1' ? call.resolve : call.reject)(value);
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let body;
      try { body = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args }); }
      catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('brisklode:invoke', { detail: id + '\n' + body }));
    });
  }
  class Channel {
    constructor(onmessage) { this.id = nextChannel++; this.onmessage = onmessage || (() => {}); channels.set(this.id, this); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  function hand(ch, delivery) { try { ch.onmessage(delivery); } catch (e) { console.error(e); } }
  function deliver(id, base, items, end) {
    const ch = channels.get(id);
    if (!ch) throw new Error('no channel ' + id);
    for (let i = 0; i < items.length; i++) hand(ch, { index: base + i, message: items[i] });
    if (end !== null) { channels.delete(id); hand(ch, { index: end, end: true }); }
  }
  Object.defineProperty(window, '__BRISKLODE_INTERNALS__',
    { value: Object.freeze({ invoke, Channel, deliver, inShell: true }) });
})();)JS";

// The command side, in an isolated world: the page's scripts cannot see the handler, framed pages get
// no copy of this script, and a document not served from app://main gets no listener.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== 'app:' || location.host !== 'main') return;
  const handler = window.webkit.messageHandlers.brisklode;
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('brisklode:reply', { detail: id + '\n' + text }));
  document.addEventListener('brisklode:invoke', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    if (cut < 0 || !Number.isSafeInteger(id)) return;
    handler.postMessage(text.slice(cut + 1)).then((reply) => answer(id, reply),
      (error) => answer(id, '0' + JSON.stringify(String((error && error.message) || error))));
  });
})();)JS";

std::string json_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Runs `fn` on the main loop: at once when already there, else queued.
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string mime_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},     {".map", "application/json"},
  };
  for (auto [ext, mime] : table) {
    if (path.ends_with(ext)) return std::string(mime);
  }
  return "application/octet-stream";
}

class FolderAssets final : public AssetProvider {
 public:
  explicit FolderAssets(std::filesystem::path root) {
    std::error_code ec;
    root_ = std::filesystem::canonical(root, ec);
    if (ec) root_ = std::move(root);
  }
  std::optional<Asset> get(std::string_view path) const override {
    std::error_code ec;
    auto full = std::filesystem::canonical(root_ / std::filesystem::path(path).relative_path(), ec);
    if (ec) return std::nullopt;
    // Resolved (links and ".." followed) and still below the root, or it is not ours to serve.
    auto [r, f] = std::mismatch(root_.begin(), root_.end(), full.begin(), full.end());
    if (r != root_.end() || !std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return Asset{mime_for(full.string()), std::move(bytes).str()};
  }

 private:
  std::filesystem::path root_;
};

class GioOpener final : public BrowserOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }
};

bool openable_outside(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Responder, SchemeResponder

Responder::Responder(std::function<void(bool, std::string)> answer) : answer_(std::move(answer)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (answer_) answer_(false, json_string("command dropped without an answer"));
    answer_ = std::move(other.answer_);
    other.answer_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (answer_) answer_(false, json_string("command dropped without an answer"));
}

void Responder::resolve(std::string json) {
  if (auto a = std::exchange(answer_, nullptr)) a(true, std::move(json));
}

void Responder::reject(std::string json) {
  if (auto a = std::exchange(answer_, nullptr)) a(false, std::move(json));
}

SchemeResponder::~SchemeResponder() {
  if (answer_) answer_(Reply{.status = 500, .mime = "text/plain", .body = "no answer", .headers = {}});
}

void SchemeResponder::respond(Reply reply) {
  if (auto a = std::exchange(answer_, nullptr)) a(std::move(reply));
}

// ---------------------------------------------------------------------------------------------------
// Channels

struct ChannelHub;

struct ChannelSender::State {
  std::weak_ptr<ChannelHub> hub;
  std::uint32_t id = 0;
  // Guarded by the hub's mutex.
  std::vector<std::string> queue;
  std::uint64_t next_index = 0;
  bool end_queued = false;
  bool dropped = false;
  bool dirty = false;
};

struct ChannelHub {
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<ChannelSender::State>> live;
  std::vector<std::shared_ptr<ChannelSender::State>> dirty;
  bool flush_scheduled = false;
  std::function<void()> schedule_flush;  // set once at construction; queues one idle flush

  // Caller holds mu.
  void mark_dirty(const std::shared_ptr<ChannelSender::State>& s) {
    if (!s->dirty) {
      s->dirty = true;
      dirty.push_back(s);
    }
    if (!flush_scheduled) {
      flush_scheduled = true;
      schedule_flush();
    }
  }
  void drop(ChannelSender::State& s) {
    std::lock_guard lock(mu);
    s.dropped = true;
    s.queue.clear();
    live.erase(s.id);
  }
};

bool ChannelSender::send(std::string message_json) const {
  if (!state_) return false;
  auto hub = state_->hub.lock();
  if (!hub) return false;
  std::lock_guard lock(hub->mu);
  if (state_->dropped || state_->end_queued) return false;
  state_->queue.push_back(std::move(message_json));
  hub->mark_dirty(state_);
  return true;
}

bool ChannelSender::end() const {
  if (!state_) return false;
  auto hub = state_->hub.lock();
  if (!hub) return false;
  std::lock_guard lock(hub->mu);
  if (state_->dropped || state_->end_queued) return false;
  state_->end_queued = true;
  hub->mark_dirty(state_);
  return true;
}

bool ChannelSender::open() const {
  if (!state_) return false;
  auto hub = state_->hub.lock();
  if (!hub) return false;
  std::lock_guard lock(hub->mu);
  return !state_->dropped && !state_->end_queued;
}

std::uint32_t ChannelSender::id() const { return state_ ? state_->id : 0; }

// ---------------------------------------------------------------------------------------------------
// The core

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  explicit ShellCore(ShellOptions o) : options(std::move(o)) {
    if (!options.opener) options.opener = system_opener();
    if (!options.notifications) options.notifications = std::make_shared<DbusNotifications>(options.context.product_name);
    hub = std::make_shared<ChannelHub>();
  }

  ShellOptions options;
  InvokeHandler invoke_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::function<std::expected<void, std::string>(Shell&)> setup_hook;
  std::function<void(RunEvent)> run_event;
  std::function<void()> second_instance;
  std::function<void()> page_loaded;
  std::shared_ptr<ChannelHub> hub;
  Shell* shell = nullptr;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool exit_raised = false;
  bool restart = false;
  int exit_status = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> quit_requested{false};

  void raise_exit() {
    if (exit_raised) return;
    exit_raised = true;
    if (run_event) run_event(RunEvent::Exit);
  }

  void quit_loop() {
    raise_exit();
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  std::string page_uri() const { return std::string(kAppOrigin) + "/" + options.context.window.url; }

  bool page_is_local() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
  }

  // --- channels (flush on the main loop) ---
  void install_flush() {
    std::weak_ptr<ShellCore> weak = weak_from_this();
    hub->schedule_flush = [weak] {
      // g_idle_add is safe from any thread and wakes the main loop; one flush per turn serves all.
      auto* boxed = new std::weak_ptr<ShellCore>(weak);
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            if (auto core = static_cast<std::weak_ptr<ShellCore>*>(data)->lock()) core->flush_channels();
            return G_SOURCE_REMOVE;
          },
          boxed, [](gpointer data) { delete static_cast<std::weak_ptr<ShellCore>*>(data); });
    };
  }

  void flush_channels() {
    struct Batch {
      std::shared_ptr<ChannelSender::State> state;
      std::vector<std::string> items;
      std::uint64_t base = 0;
      std::optional<std::uint64_t> end;
    };
    std::vector<Batch> batches;
    {
      std::lock_guard lock(hub->mu);
      hub->flush_scheduled = false;
      for (auto& s : hub->dirty) {
        s->dirty = false;
        if (s->dropped) continue;
        Batch b{s, std::move(s->queue), s->next_index, std::nullopt};
        s->queue.clear();
        s->next_index += b.items.size();
        if (s->end_queued) {
          b.end = s->next_index;
          // Ended: the page releases it with the end marker; nothing more may be sent.
          s->dropped = true;
          hub->live.erase(s->id);
        }
        batches.push_back(std::move(b));
      }
      hub->dirty.clear();
    }
    for (auto& b : batches) evaluate_batch(b.state, b.items, b.base, b.end);
  }

  void evaluate_batch(const std::shared_ptr<ChannelSender::State>& s, const std::vector<std::string>& items,
                      std::uint64_t base, std::optional<std::uint64_t> end) {
    if (!view) return;
    std::size_t size = 64;
    for (auto& i : items) size += i.size() + 1;
    std::string script;
    script.reserve(size);
    script += "window.__BRISKLODE_INTERNALS__.deliver(";
    script += std::to_string(s->id);
    script += ',';
    script += std::to_string(base);
    script += ",[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) script += ',';
      script += items[i];
    }
    script += "],";
    script += end ? std::to_string(*end) : std::string("null");
    script += ");";
    auto* keep = new std::pair<std::weak_ptr<ChannelHub>, std::shared_ptr<ChannelSender::State>>(hub, s);
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::weak_ptr<ChannelHub>, std::shared_ptr<ChannelSender::State>>> k(
              static_cast<std::pair<std::weak_ptr<ChannelHub>, std::shared_ptr<ChannelSender::State>>*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) g_object_unref(v);
          if (error) {
            // The page no longer knows the channel (reloaded, navigated) or threw: stop feeding it.
            g_error_free(error);
            if (auto h = k->first.lock()) h->drop(*k->second);
          }
        },
        keep);
  }

  void drop_all_channels() {
    std::lock_guard lock(hub->mu);
    for (auto& [id, s] : hub->live) {
      s->dropped = true;
      s->queue.clear();
    }
    hub->live.clear();
  }

  std::optional<ChannelSender> channel(std::string_view argument) {
    if (!argument.starts_with(kChannelPrefix)) return std::nullopt;
    auto digits = argument.substr(kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    std::lock_guard lock(hub->mu);
    auto& slot = hub->live[id];
    if (!slot) {
      slot = std::make_shared<ChannelSender::State>();
      slot->hub = hub;
      slot->id = id;
    }
    return ChannelSender(slot);
  }

  // --- the command bridge ---
  struct PendingReply {
    WebKitScriptMessageReply* reply;
  };

  Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    struct Refs {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
    };
    auto refs = std::make_shared<Refs>(Refs{reply, js});
    return Responder([refs](bool ok, std::string json) {
      on_main([refs, ok, json = std::move(json)] {
        std::string text = (ok ? "1" : "0") + json;
        JSCValue* v = jsc_value_new_string_from_bytes(refs->js, g_bytes_new(text.data(), text.size()));
        webkit_script_message_reply_return_value(refs->reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(refs->reply);
        g_object_unref(refs->js);
      });
    });
  }

  void handle_invoke(std::string_view text, Responder responder) {
    auto parsed = json::decode_text(text, json::de::json_value);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      responder.reject(json_string("malformed command call"));
      return;
    }
    CommandInvocation call;
    call.name = (*parsed)["cmd"].get<std::string>();
    call.window_label = options.context.window.label;
    {
      json::Writer w(call.args_json);
      auto it = parsed->find("args");
      if (it == parsed->end() || it->is_null()) {
        call.args_json = "{}";
      } else {
        w.value(*it);
      }
    }
    auto admitted = options.context.acl.check(call.name, call.window_label, page_is_local());
    if (!admitted) {
      responder.reject(json_string(Acl::refusal(call.name)));
      return;
    }
    call.scope = admitted->scope;
    call.responder = std::move(responder);
    if (call.name.starts_with("plugin:")) {
      if (!run_plugin(call, *parsed)) call.responder.reject(json_string(not_found(call.name)));
      return;
    }
    if (!invoke_handler || !invoke_handler(call)) {
      if (!call.responder.answered()) call.responder.reject(json_string(not_found(call.name)));
    }
  }

  // The shell's own commands. True when the key names one.
  bool run_plugin(CommandInvocation& call, const nlohmann::json& whole) {
    const nlohmann::json empty = nlohmann::json::object();
    auto args_it = whole.find("args");
    const nlohmann::json& args = (args_it != whole.end() && args_it->is_object()) ? *args_it : empty;
    const auto& ctx = options.context;
    if (call.name == "plugin:app|version") return call.responder.resolve(json_string(ctx.package.version)), true;
    if (call.name == "plugin:app|name") return call.responder.resolve(json_string(ctx.product_name)), true;
    if (call.name == "plugin:app|identifier") return call.responder.resolve(json_string(ctx.identifier)), true;
    if (call.name == "plugin:opener|open_url") {
      auto url = args.find("url");
      if (url == args.end() || !url->is_string()) {
        call.responder.reject(json_string("invalid args `url` for command `open_url`: missing required key url"));
        return true;
      }
      std::string u = url->get<std::string>();
      if (!call.scope || !call.scope->admits_url(u)) {
        call.responder.reject(json_string("Not allowed to open url " + u));
        return true;
      }
      auto opened = options.opener->open_url(u);
      if (opened) {
        call.responder.resolve("null");
      } else {
        call.responder.reject(json_string("Failed to open url: " + opened.error()));
      }
      return true;
    }
    if (call.name == "plugin:process|restart") {
      call.responder.resolve("null");
      restart = true;
      quit_loop();
      return true;
    }
    if (call.name == "plugin:dialog|open") return open_dialog(call, args), true;
    if (call.name == "plugin:dialog|message") return message_dialog(call, args), true;
    return false;
  }

  void open_dialog(CommandInvocation& call, const nlohmann::json& args) {
    bool directory = false;
    std::string title = "Open";
    if (auto o = args.find("options"); o != args.end() && o->is_object()) {
      if (auto d = o->find("directory"); d != o->end() && d->is_boolean()) directory = d->get<bool>();
      if (auto t = o->find("title"); t != o->end() && t->is_string()) title = t->get<std::string>();
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* boxed = new Responder(std::move(call.responder));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         r->resolve(path ? json_string(path) : "null");
                         g_free(path);
                       } else {
                         r->resolve("null");
                       }
                       g_object_unref(d);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void message_dialog(CommandInvocation& call, const nlohmann::json& args) {
    std::string message;
    if (auto m = args.find("message"); m != args.end() && m->is_string()) message = m->get<std::string>();
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    auto* boxed = new Responder(std::move(call.responder));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                       r->resolve("null");
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     boxed);
    gtk_widget_show(dialog);
  }

  // --- schemes ---
  static void finish(WebKitURISchemeRequest* request, const SchemeResponder::Reply& reply) {
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : reply.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  SchemeResponder make_scheme_responder(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    return SchemeResponder([request](SchemeResponder::Reply reply) {
      on_main([request, reply = std::move(reply)] {
        finish(request, reply);
        g_object_unref(request);
      });
    });
  }

  void serve_app(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponder::Reply reply;
    reply.headers.emplace_back("Content-Security-Policy", options.context.production_csp);
    // Other origins (a framed page, a page that is not ours) may not read the application's files.
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    std::string prefix = std::string(kAppOrigin) + "/";
    if ((origin && std::string_view(origin) != kAppOrigin) || !uri.starts_with(prefix)) {
      reply.status = 403;
      reply.mime = "text/plain";
      reply.body = "forbidden";
      finish(request, reply);
      return;
    }
    std::string path = uri.substr(prefix.size());
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (path.empty()) path = options.context.window.url;
    char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    std::optional<AssetProvider::Asset> asset;
    if (unescaped && options.assets) asset = options.assets->get(unescaped);
    g_free(unescaped);
    if (!asset) {
      reply.status = 404;
      reply.mime = "text/plain";
      reply.body = "not found";
    } else {
      reply.mime = std::move(asset->mime);
      reply.body = std::move(asset->bytes);
    }
    finish(request, reply);
  }

  // --- window and view ---
  void build_window();
  void on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) drop_all_channels();
    // A copy: the callback may replace itself.
    if (event == WEBKIT_LOAD_FINISHED && page_loaded) {
      auto cb = page_loaded;
      cb();
    }
  }
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void present() {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
};

gboolean ShellCore::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view uri = raw ? raw : "";
  bool ours = uri.starts_with(std::string(kAppOrigin) + "/") || uri.starts_with("mockup:") ||
              uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only a link the user followed leaves the window; a script cannot open the browser on its own.
  if (openable_outside(uri) && webkit_navigation_action_is_user_gesture(action)) {
    if (auto opened = options.opener->open_url(std::string(uri)); !opened) {
      log::warn("corvane_platform::desktop", "could not open a link outside the window", {{"error", opened.error()}});
    }
  }
  return TRUE;
}

void ShellCore::build_window() {
  const auto& w = options.context.window;
  auto data_dir = options.webkit_data_dir.empty()
                      ? xdg_dir("XDG_DATA_HOME", ".local/share") / options.context.identifier / "webkit"
                      : options.webkit_data_dir;
  auto cache_dir = options.webkit_cache_dir.empty()
                       ? xdg_dir("XDG_CACHE_HOME", ".cache") / options.context.identifier / "webkit"
                       : options.webkit_cache_dir;
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                   cache_dir.c_str(), "is-ephemeral", w.incognito ? TRUE : FALSE, nullptr));
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(
      web_context, "app",
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<ShellCore*>(self)->serve_app(request); }, this,
      nullptr);
  for (auto& [name, handler] : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_web_context_register_uri_scheme(
        web_context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* pair = static_cast<std::pair<ShellCore*, SchemeHandler*>*>(data);
          (*pair->second)(webkit_uri_scheme_request_get_uri(request), pair->first->make_scheme_responder(request));
        },
        new std::pair<ShellCore*, SchemeHandler*>(this, &handler),
        [](gpointer data) { delete static_cast<std::pair<ShellCore*, SchemeHandler*>*>(data); });
  }

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* core = static_cast<ShellCore*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, core->options.context.product_name.c_str());
                       webkit_application_info_set_version(info, 1, 2, 3);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          return static_cast<ShellCore*>(self)->view;
                                        }),
                                        self);
                     }),
                     this);
  }

  content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* core = static_cast<ShellCore*>(self);
                     Responder responder = core->make_responder(reply, jsc_value_get_context(value));
                     if (!jsc_value_is_string(value)) {
                       responder.reject(json_string("malformed command call"));
                       return TRUE;
                     }
                     GBytes* bytes = jsc_value_to_string_as_bytes(value);
                     gsize size = 0;
                     const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                     core->handle_invoke(std::string_view(data ? data : "", size), std::move(responder));
                     g_bytes_unref(bytes);
                     return TRUE;
                   }),
                   this);
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.no_gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content, "settings", settings, "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<ShellCore*>(self)->decide_policy(d, t);
                   }),
                   this);
  // window.close() from the page, or a driver ending its session.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* core = static_cast<ShellCore*>(self);
                     if (core->window) gtk_widget_destroy(core->window);
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     static_cast<ShellCore*>(self)->on_load_changed(e);
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* core = static_cast<ShellCore*>(self);
                     core->window = nullptr;
                     core->view = nullptr;
                     core->quit_loop();
                   }),
                   this);
  if (w.zoom_hotkeys_enabled) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                       auto* core = static_cast<ShellCore*>(self);
                       if (!(key->state & GDK_CONTROL_MASK) || !core->view) return FALSE;
                       double zoom = webkit_web_view_get_zoom_level(core->view);
                       switch (key->keyval) {
                         case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: zoom *= 1.1; break;
                         case GDK_KEY_minus: case GDK_KEY_KP_Subtract: zoom /= 1.1; break;
                         case GDK_KEY_0: case GDK_KEY_KP_0: zoom = 1.0; break;
                         default: return FALSE;
                       }
                       webkit_web_view_set_zoom_level(core->view, zoom);
                       return TRUE;
                     }),
                     this);
  }
  gtk_widget_show_all(window);
}

// ---------------------------------------------------------------------------------------------------
// The application handle for the toast

namespace {

class ShellApp final : public DesktopApp {
 public:
  ShellApp(std::weak_ptr<ShellCore> core, std::shared_ptr<NotificationService> notifications)
      : core_(std::move(core)), notifications_(std::move(notifications)) {}

  void ask_window_focus(std::string_view label, std::function<void(std::optional<bool>)> reply) override {
    std::weak_ptr<ShellCore> weak = core_;
    std::string wanted(label);
    on_main([weak, wanted, reply = std::move(reply)] {
      auto core = weak.lock();
      if (!core || !core->window || wanted != core->options.context.window.label) {
        reply(std::nullopt);
        return;
      }
      reply(gtk_window_is_active(GTK_WINDOW(core->window)) != FALSE);
    });
  }

  NotificationService& notifications() override { return *notifications_; }

 private:
  std::weak_ptr<ShellCore> core_;
  std::shared_ptr<NotificationService> notifications_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shell

std::shared_ptr<AssetProvider> folder_assets(std::filesystem::path root) {
  return std::make_shared<FolderAssets>(std::move(root));
}

std::shared_ptr<BrowserOpener> system_opener() { return std::make_shared<GioOpener>(); }

ShellFlags parse_shell_flags(int argc, char** argv) {
  ShellFlags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") flags.automation = true;
    if (a == "--no-gpu") flags.no_gpu = true;
  }
  return flags;
}

Shell::Shell(ShellOptions options) : core_(std::make_shared<ShellCore>(std::move(options))) {
  core_->shell = this;
  core_->install_flush();
}

Shell::~Shell() {
  core_->drop_all_channels();
  if (core_->window) gtk_widget_destroy(core_->window);
  if (core_->content) g_object_unref(core_->content);
  if (core_->web_context) g_object_unref(core_->web_context);
}

void Shell::set_invoke_handler(InvokeHandler handler) { core_->invoke_handler = std::move(handler); }
void Shell::register_scheme(std::string scheme, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(scheme), std::move(handler));
}
void Shell::set_setup_hook(std::function<std::expected<void, std::string>(Shell&)> hook) {
  core_->setup_hook = std::move(hook);
}
void Shell::on_run_event(std::function<void(RunEvent)> callback) { core_->run_event = std::move(callback); }
void Shell::on_second_instance(std::function<void()> callback) { core_->second_instance = std::move(callback); }
void Shell::on_page_loaded(std::function<void()> callback) { core_->page_loaded = std::move(callback); }
const ApplicationContext& Shell::context() const { return core_->options.context; }

int Shell::run(int argc, char** argv) {
  auto& o = core_->options;
  std::optional<SingleInstance> instance;
  if (o.single_instance) {
    auto folder = o.instance_folder.empty() ? SingleInstance::default_folder(o.context.identifier) : o.instance_folder;
    auto acquired = SingleInstance::acquire(folder);
    if (!acquired) {
      log::warn("corvane_platform::desktop", "single-instance guard unavailable; starting anyway",
                {{"error", acquired.error()}});
    } else if (acquired->role() == SingleInstance::Role::Secondary) {
      // Another copy runs: bring its window forward and leave quietly.
      if (!acquired->send_activate()) {
        log::warn("corvane_platform::desktop", "the running copy did not answer the activation request");
      }
      return 0;
    } else {
      instance.emplace(std::move(*acquired));
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    log::error("corvane_platform::desktop", "cannot open the display");
    return 1;
  }
  core_->running = true;
  if (instance) {
    g_unix_fd_add(instance->listen_fd(), G_IO_IN,
                  [](gint, GIOCondition, gpointer data) -> gboolean {
                    auto* pair = static_cast<std::pair<SingleInstance*, ShellCore*>*>(data);
                    while (pair->first->accept_one()) {
                      pair->second->present();
                      if (auto cb = pair->second->second_instance) cb();
                    }
                    return G_SOURCE_CONTINUE;
                  },
                  new std::pair<SingleInstance*, ShellCore*>(&*instance, core_.get()));
  }
  g_unix_signal_add(SIGTERM, [](gpointer self) -> gboolean {
    static_cast<ShellCore*>(self)->quit_loop();
    return G_SOURCE_REMOVE;
  }, core_.get());
  core_->build_window();
  if (core_->setup_hook) {
    auto ok = core_->setup_hook(*this);
    if (!ok) {
      log::error("corvane_platform::desktop", "setup failed", {{"error", ok.error()}});
      return 1;
    }
  }
  if (core_->run_event) core_->run_event(RunEvent::Ready);
  webkit_web_view_load_uri(core_->view, core_->page_uri().c_str());
  if (!core_->quit_requested.load()) gtk_main();
  core_->raise_exit();
  core_->running = false;
  if (core_->restart) {
    instance.reset();
    ::execv("/proc/self/exe", argv);
  }
  return core_->exit_status;
}

void Shell::post(std::function<void()> fn) { on_main(std::move(fn)); }

void Shell::quit() {
  core_->quit_requested = true;
  std::weak_ptr<ShellCore> weak = core_;
  on_main([weak] {
    if (auto core = weak.lock()) core->quit_loop();
  });
}

std::shared_ptr<DesktopApp> Shell::app_handle() {
  return std::make_shared<ShellApp>(core_, core_->options.notifications);
}

std::optional<ChannelSender> Shell::channel(std::string_view argument) { return core_->channel(argument); }

void Shell::present_main_window() { core_->present(); }

void Shell::reload() {
  if (core_->view) webkit_web_view_reload(core_->view);
}

void* Shell::native_window() { return core_->window; }
void* Shell::native_view() { return core_->view; }

void Shell::call_page(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!core_->view) {
    done(std::unexpected("no page"));
    return;
  }
  auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      core_->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!v) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(text));
          return;
        }
        std::string out = "null";
        if (!jsc_value_is_undefined(v)) {
          char* json = jsc_value_to_json(v, 0);
          if (json) out = json;
          g_free(json);
        }
        g_object_unref(v);
        (*cb)(std::move(out));
      },
      boxed);
}

}  // namespace corvane::platform::desktop
