#include "net/engine.h"

#include <curl/curl.h>
#include <pthread.h>
#include <string.h>  // explicit_bzero
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/try.h"

namespace corvane::net {

namespace {

// Around header names and values; libcurl hands each line over with its line end.
constexpr std::string_view kBlanks = " \t\r\n";

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii::iequals(h.name, name)) return true;
  return false;
}

HttpError error_from(CURLcode code, bool head_arrived, const char* error_buffer) {
  HttpError e;
  e.curl_code = static_cast<int>(code);
  e.detail = (error_buffer != nullptr && error_buffer[0] != '\0') ? error_buffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      e.kind = HttpErrorKind::connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = HttpErrorKind::timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      e.kind = head_arrived ? HttpErrorKind::body : HttpErrorKind::tls;
      break;
    default:
      e.kind = head_arrived ? HttpErrorKind::body : HttpErrorKind::send;
      break;
  }
  return e;
}

HttpError cancelled_error() { return HttpError{HttpErrorKind::cancelled, {}, 0}; }

// Header values carry credentials ("Authorization: Bearer ..."): every copy this engine makes or owns is
// zeroed before its memory is given back. explicit_bzero is not dropped by the optimiser.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

void wipe_headers(Headers& headers) {
  for (auto& h : headers) {
    wipe(h.name);
    wipe(h.value);
  }
  headers.clear();
}

// The header lines handed to libcurl: zeroed node by node, then freed.
void free_header_list(void*& list) {
  for (auto* node = static_cast<curl_slist*>(list); node != nullptr; node = node->next) {
    if (node->data != nullptr) explicit_bzero(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(static_cast<curl_slist*>(list));
  list = nullptr;
}

// A header name fit for an error text: control bytes shown as '?'.
std::string lossy_name(std::string_view name) {
  std::string out(name.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Engine state. Everything below `slots` is touched only by the engine thread.

struct Engine::Impl {
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mu;  // guards commands, stop and target
  std::vector<std::function<void()>> commands;
  bool stop = false;
  std::optional<TransportOverride> target;

  std::unordered_map<CURL*, std::shared_ptr<Exchange>> slots;
  std::atomic<std::size_t> easy_handles{0};
  // Heads completed during the current round of libcurl work, handed over when the round is over: a
  // small reply's body and end usually arrive in the same round, and the caller, woken once, then finds
  // them buffered instead of waiting for another wake-up for each.
  std::vector<std::shared_ptr<Exchange>> pending_heads;
  // Exchanges with an idle limit; a subset of `slots`, so the loop checks only these.
  std::unordered_map<CURL*, Exchange*> idle_watched;

  void run();
  void deliver_pending_heads();
  // Builds the exchange's easy handle (options, headers, route) without adding it; refuses a request
  // that must not be sent.
  std::expected<CURL*, HttpError> build_easy(Exchange* ex, const ClientConfig& config,
                                             const std::optional<TransportOverride>& target);
  // Adds the exchange to the multi handle, or completes its head with the error that prevents it.
  void begin(const std::shared_ptr<Exchange>& ex, const ClientConfig& config,
             const std::optional<TransportOverride>& target);
  void finish(CURL* easy, CURLcode code);
  // Sends the exchange's request once more on a fresh connection when it failed on a kept-alive one the
  // server had dropped; false when it may not be or could not be.
  bool resend_on_fresh_connection(CURL* easy, CURLcode code, Exchange& ex);
  void release(Exchange& ex);
  void resume(Exchange& ex);
  // Fails every watched exchange that has heard nothing for its idle limit; returns how long the loop
  // may sleep before the next one could run out (at most `cap`).
  std::chrono::milliseconds expire_idle(std::chrono::milliseconds cap);
};

struct EngineCallbacks {
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_prereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static bool admits(Exchange& ex, const IpAddress& address);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static void deliver_head(Exchange& ex);
};

bool EngineCallbacks::admits(Exchange& ex, const IpAddress& address) {
  bool pinned = false;
  if (ex.pin_)
    for (const auto& a : ex.pin_->addresses) pinned = pinned || a == address;
  if (ex.guard_->may_connect(address, pinned)) return true;
  ex.vetoed_ = address.to_string();
  return false;
}

// Every socket of a guarded exchange is opened here, so no connection starts to an address the guard
// has not admitted (whatever libcurl's own resolver or a stale cache entry produced).
curl_socket_t EngineCallbacks::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = IpAddress::from_sockaddr(&address->addr);
  if (!ip || !admits(ex, *ip)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

// A kept connection that libcurl reuses opens no socket: its address is checked here, before the
// request is written.
int EngineCallbacks::on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto& ex = *static_cast<Exchange*>(user);
  auto ip = IpAddress::parse(primary_ip != nullptr ? primary_ip : "");
  if (!ip || !admits(ex, *ip)) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

std::size_t EngineCallbacks::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  ex.last_arrival_ = std::chrono::steady_clock::now();
  if (ex.head_done_) return len;  // trailers: not part of the head
  std::string_view raw(data, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier interim (1xx) head is forgotten.
    ex.head_.headers.clear();
    ex.head_.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int status = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
      if (ec == std::errc()) ex.head_.status = status;
    }
    return len;
  }
  if (line.empty()) {
    if (ex.head_.status >= 200 || ex.head_.status == 0) {
      ex.head_done_ = true;
      ex.engine_->impl_->pending_heads.push_back(ex.shared_from_this());
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.head_.headers.empty()) {
    auto& last = ex.head_.headers.back().value;
    last += ' ';
    last += ascii::trim(line, kBlanks);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex.head_.headers.push_back(Header{std::string(ascii::trim(line.substr(0, colon), kBlanks)),
                                    std::string(ascii::trim(line.substr(colon + 1), kBlanks))});
  return len;
}

void EngineCallbacks::deliver_head(Exchange& ex) {
  Exchange::HeadHandler handler;
  {
    std::lock_guard lk(ex.mu_);
    if (ex.cancelled_) return;
    handler = std::move(ex.on_head_);
    ex.on_head_ = nullptr;
  }
  if (handler) handler(std::move(ex.head_));
}

std::size_t EngineCallbacks::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  ex.last_arrival_ = std::chrono::steady_clock::now();
  Exchange::ChunkHandler reader;
  {
    std::lock_guard lk(ex.mu_);
    if (ex.cancelled_) return 0;  // aborts the transfer; the pending remove command frees it
    if (ex.on_chunk_) {
      reader = std::move(ex.on_chunk_);
      ex.on_chunk_ = nullptr;
    } else if (!ex.buffered_.empty() && ex.buffered_.size() + len > Engine::kWindow) {
      // libcurl keeps this chunk and hands it over again on resume.
      ex.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    } else {
      // One allocation per window: growing by doubling would briefly hold two copies.
      if (ex.buffered_.capacity() < Engine::kWindow) ex.buffered_.reserve(Engine::kWindow);
      ex.buffered_.append(data, len);
      return len;
    }
  }
  reader(Chunk{std::string(data, len)});
  return len;
}

void Engine::Impl::deliver_pending_heads() {
  // A head that finish() has handed over already finds no handler left.
  std::vector<std::shared_ptr<Exchange>> ready;
  ready.swap(pending_heads);
  for (const auto& ex : ready) EngineCallbacks::deliver_head(*ex);
}

void Engine::Impl::run() {
  pthread_setname_np(pthread_self(), "corvane-http");
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu);
      batch.swap(commands);
    }
    for (auto& command : batch) command();
    deliver_pending_heads();  // a resumed transfer may have completed one
    {
      std::lock_guard lk(mu);
      if (stop && commands.empty()) break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    deliver_pending_heads();
    const auto wait = expire_idle(std::chrono::milliseconds(1000));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Shutting down with the process: the handlers of unfinished requests are released unrun, because
  // the executors they would post to may already be gone.
  for (auto& [easy, ex] : slots) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    free_header_list(ex->header_list_);
    curl_slist_free_all(static_cast<curl_slist*>(ex->connect_to_list_));
    curl_slist_free_all(static_cast<curl_slist*>(ex->resolve_list_));
    ex->easy_ = nullptr;
    ex->connect_to_list_ = ex->resolve_list_ = nullptr;
    easy_handles.fetch_sub(1);
    std::lock_guard lk(ex->mu_);
    ex->on_head_ = nullptr;
    ex->on_chunk_ = nullptr;
    ex->ended_ = true;
    ex->error_ = HttpError{HttpErrorKind::stopped, {}, 0};
  }
  slots.clear();
  idle_watched.clear();
  pending_heads.clear();
}

namespace {

std::expected<void, HttpError> check_headers(const Headers& headers) {
  // libcurl would send these bytes as they are, letting a value end its header line and start another.
  for (const auto& h : headers) {
    if (h.name.empty() || h.name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(HttpError{HttpErrorKind::send, "invalid header \"" + lossy_name(h.name) + "\"", 0});
    }
  }
  return {};
}

bool is_loopback_host(std::string_view host) {
  if (ascii::iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a plain dotted quad; anything else (other spellings included) is not loopback.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::size_t i = 0; i <= host.size();) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    unsigned value = 0;
    auto [next, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || next != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// Which protocols libcurl may speak for this URL: https, or plain http to this machine only. Everything
// else (file:, dict:, ftp:, plain http to another host...) is refused before libcurl sees the URL, so a
// configured address can never read local files or reach other services.
std::expected<const char*, HttpError> allowed_protocols(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(HttpError{HttpErrorKind::build, "libcurl could not parse an address", 0});
  char* scheme = nullptr;
  char* host = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  const std::string host_text = host != nullptr ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  if (ok && ascii::iequals(scheme_text, "https")) return "https";
  if (ok && ascii::iequals(scheme_text, "http") && is_loopback_host(host_text)) return "http";
  return std::unexpected(HttpError{HttpErrorKind::send,
                                   "refused address: only https, or plain http to this machine, is allowed", 0});
}

}  // namespace

std::expected<CURL*, HttpError> Engine::Impl::build_easy(Exchange* ex, const ClientConfig& config,
                                                         const std::optional<TransportOverride>& route) {
  TRY(check_headers(ex->request_.headers));
  const char* protocols = TRY(allowed_protocols(ex->request_.url));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(HttpError{HttpErrorKind::build, "libcurl could not create a transfer", 0});
  easy_handles.fetch_add(1);
  ex->easy_ = easy;
  const Request& req = ex->request_;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, ex);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &EngineCallbacks::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EngineCallbacks::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(Engine::kWindow / 2));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  const auto whole = req.request_timeout.value_or(config.request_timeout);
  if (whole.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  if (config.connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  if (config.user_agent && !has_header(req.headers, "User-Agent"))
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent->c_str());

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      // A body goes out as given: no invented form Content-Type, no 100-continue round trip.
      if (!has_header(req.headers, "Content-Type"))
        ex->header_list_ = curl_slist_append(static_cast<curl_slist*>(ex->header_list_), "Content-Type:");
      if (!has_header(req.headers, "Expect"))
        ex->header_list_ = curl_slist_append(static_cast<curl_slist*>(ex->header_list_), "Expect:");
    }
  }
  for (const auto& h : req.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line;
    line.reserve(h.name.size() + h.value.size() + 2);  // one buffer, so no reallocation leaves a copy behind
    line.append(h.name).append(h.value.empty() ? ";" : ": ").append(h.value);
    ex->header_list_ = curl_slist_append(static_cast<curl_slist*>(ex->header_list_), line.c_str());
    wipe(line);
  }
  if (ex->header_list_ != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->header_list_);

  if (config.no_proxy || config.address_guard) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (config.address_guard) {
    ex->guard_ = config.address_guard;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &EngineCallbacks::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, ex);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &EngineCallbacks::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, ex);
    if (ex->pin_ && !ex->pin_->addresses.empty()) {
      std::string addresses;
      for (const auto& a : ex->pin_->addresses) {
        if (!addresses.empty()) addresses += ',';
        addresses += a.is_v4() ? a.to_string() : "[" + a.to_string() + "]";
      }
      // "+": the entry ages out of libcurl's cache like a looked-up one; the dotless twin covers
      // libcurl dropping a host's trailing dot before its cache lookup.
      std::string host = ex->pin_->host;
      const std::string port = std::to_string(ex->pin_->port);
      auto* list = curl_slist_append(nullptr, ("+" + host + ":" + port + ":" + addresses).c_str());
      if (host.size() > 1 && host.back() == '.') {
        host.pop_back();
        list = curl_slist_append(list, ("+" + host + ":" + port + ":" + addresses).c_str());
      }
      ex->resolve_list_ = list;
      curl_easy_setopt(easy, CURLOPT_RESOLVE, ex->resolve_list_);
    }
  }

  if (route) {
    std::string rule = "::" + route->connect_host + ":" + std::to_string(route->connect_port);
    ex->connect_to_list_ = curl_slist_append(nullptr, rule.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, ex->connect_to_list_);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (!route->ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(route->ca_pem.data()), route->ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  return easy;
}

void Engine::Impl::begin(const std::shared_ptr<Exchange>& ex, const ClientConfig& config,
                         const std::optional<TransportOverride>& route) {
  {
    std::lock_guard lk(ex->mu_);
    if (ex->cancelled_) return;
  }
  auto refuse = [&ex](HttpError error) {
    Exchange::HeadHandler handler;
    {
      std::lock_guard lk(ex->mu_);
      ex->ended_ = true;
      ex->error_ = error;
      handler = std::move(ex->on_head_);
      ex->on_head_ = nullptr;
    }
    if (handler) handler(std::unexpected(std::move(error)));
  };
  auto built = build_easy(ex.get(), config, route);
  // libcurl holds its own copies of the header lines from here on.
  wipe_headers(ex->request_.headers);
  if (!built) return refuse(std::move(built).error());
  CURL* easy = *built;
  slots.emplace(easy, ex);
  if (ex->request_.idle_timeout.count() > 0) {
    ex->last_arrival_ = std::chrono::steady_clock::now();
    idle_watched.emplace(easy, ex.get());
  }
  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    release(*ex);
    refuse(HttpError{HttpErrorKind::build, curl_multi_strerror(added), 0});
  }
}

// A server closes a kept-alive connection that sat idle when it likes; a request sent on it just then
// fails before a single reply byte arrives. libcurl sends the request again itself when the failure shows
// on reading, but not when it shows while the request is still going out (a broken pipe): the request never
// got to the server whole, so it goes once more on a fresh connection instead of reporting the server's
// housekeeping as a network failure.
bool Engine::Impl::resend_on_fresh_connection(CURL* easy, CURLcode code, Exchange& ex) {
  if (code != CURLE_SEND_ERROR || ex.resent_ || ex.head_done_) return false;
  long connects = -1;
  long header_bytes = -1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
  if (connects != 0 || header_bytes != 0) return false;  // a connection of its own, or a reply had begun
  {
    std::lock_guard lk(ex.mu_);
    if (ex.cancelled_) return false;
  }
  ex.resent_ = true;
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  ex.error_buffer_[0] = '\0';
  if (ex.request_.idle_timeout.count() > 0) ex.last_arrival_ = std::chrono::steady_clock::now();
  return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

void Engine::Impl::finish(CURL* easy, CURLcode code) {
  auto it = slots.find(easy);
  if (it == slots.end()) return;
  std::shared_ptr<Exchange> ex = it->second;
  if (code != CURLE_OK && resend_on_fresh_connection(easy, code, *ex)) return;
  Exchange::HeadHandler head_handler;
  Exchange::ChunkHandler reader;
  std::optional<HttpError> error;
  // A head completed in this round is still waiting to be handed over: it goes out as the head, and a
  // failure after it is the body's.
  const bool head_arrived = ex->head_done_;
  if (code != CURLE_OK) error = error_from(code, ex->head_done_, ex->error_buffer_);
  if (error && !ex->vetoed_.empty() && !ex->head_done_)
    error = HttpError{HttpErrorKind::connect, "the address guard refused a connection to " + ex->vetoed_,
                      static_cast<int>(code)};
  if (!error && !ex->head_done_) {
    // A reply that ended without a blank line after its head (rare): report what libcurl parsed.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ex->head_.status = static_cast<int>(status);
    ex->head_done_ = true;
  }
  {
    std::lock_guard lk(ex->mu_);
    if (!ex->cancelled_) {
      ex->ended_ = true;
      ex->error_ = error;
      if (ex->on_head_) {
        head_handler = std::move(ex->on_head_);
        ex->on_head_ = nullptr;
      } else if (ex->on_chunk_) {
        reader = std::move(ex->on_chunk_);
        ex->on_chunk_ = nullptr;
      }
    }
  }
  // The caller hears first; freeing the transfer is engine work it need not wait for.
  if (head_handler) {
    if (error && !head_arrived) head_handler(std::unexpected(*error));
    else head_handler(std::move(ex->head_));
  }
  if (reader) {
    if (error) reader(Chunk{std::unexpected(*error)});
    else reader(Chunk{std::nullopt});
  }
  release(*ex);
}

void Engine::Impl::release(Exchange& ex) {
  if (ex.easy_ == nullptr) return;
  CURL* easy = static_cast<CURL*>(ex.easy_);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  free_header_list(ex.header_list_);
  curl_slist_free_all(static_cast<curl_slist*>(ex.connect_to_list_));
  curl_slist_free_all(static_cast<curl_slist*>(ex.resolve_list_));
  ex.easy_ = nullptr;
  ex.connect_to_list_ = nullptr;
  ex.resolve_list_ = nullptr;
  easy_handles.fetch_sub(1);
  idle_watched.erase(easy);
  slots.erase(easy);  // may drop the last reference to `ex`: nothing may touch it after this line
}

void Engine::Impl::resume(Exchange& ex) {
  if (ex.easy_ == nullptr) return;
  {
    std::lock_guard lk(ex.mu_);
    if (!ex.paused_) return;
    ex.paused_ = false;
  }
  // The pause was the reader's doing: the peer's silence is measured from now on.
  ex.last_arrival_ = std::chrono::steady_clock::now();
  // May call on_body at once with the chunk that was held back; no lock may be held here.
  curl_easy_pause(static_cast<CURL*>(ex.easy_), CURLPAUSE_CONT);
}

std::chrono::milliseconds Engine::Impl::expire_idle(std::chrono::milliseconds cap) {
  if (idle_watched.empty()) return cap;
  const auto now = std::chrono::steady_clock::now();
  auto wait = cap;
  std::vector<CURL*> expired;
  for (auto& [easy, ex] : idle_watched) {
    {
      std::lock_guard lk(ex->mu_);
      if (ex->paused_) continue;
    }
    const auto limit = ex->request_.idle_timeout;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - ex->last_arrival_);
    if (silent >= limit) {
      std::snprintf(ex->error_buffer_, sizeof ex->error_buffer_, "nothing received for %lld ms",
                    static_cast<long long>(limit.count()));
      expired.push_back(easy);
    } else {
      wait = std::min(wait, limit - silent);
    }
  }
  // finish() erases from idle_watched, so the failures are delivered after the walk.
  for (CURL* easy : expired) finish(easy, CURLE_OPERATION_TIMEDOUT);
  return std::max(wait, std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------------------------------

Exchange::Exchange(Passkey, Engine* engine, HeadHandler on_head)
    : engine_(engine), on_head_(std::move(on_head)) {}

Exchange::~Exchange() { wipe_headers(request_.headers); }  // a request cancelled before it was built

bool Exchange::finished() const {
  std::lock_guard lk(mu_);
  return ended_ || cancelled_;
}

void Exchange::next_chunk(ChunkHandler handler) {
  std::unique_lock lk(mu_);
  if (!buffered_.empty()) {
    std::string out = std::move(buffered_);
    buffered_.clear();
    const bool resume = paused_;
    lk.unlock();
    if (resume) {
      engine_->post([self = shared_from_this()] { self->engine_->impl_->resume(*self); });
    }
    handler(Chunk{std::move(out)});
    return;
  }
  if (cancelled_) {
    lk.unlock();
    handler(Chunk{std::unexpected(cancelled_error())});
    return;
  }
  if (ended_) {
    Chunk end = error_ ? Chunk{std::unexpected(*error_)} : Chunk{std::nullopt};
    lk.unlock();
    handler(std::move(end));
    return;
  }
  on_chunk_ = std::move(handler);
}

void Exchange::cancel() {
  HeadHandler head_handler;
  ChunkHandler reader;
  {
    std::lock_guard lk(mu_);
    if (cancelled_ || ended_) return;
    cancelled_ = true;
    head_handler = std::move(on_head_);
    on_head_ = nullptr;
    reader = std::move(on_chunk_);
    on_chunk_ = nullptr;
    buffered_.clear();
    buffered_.shrink_to_fit();
  }
  engine_->post([self = shared_from_this()] { self->engine_->impl_->release(*self); });
  if (head_handler) head_handler(std::unexpected(cancelled_error()));
  if (reader) reader(Chunk{std::unexpected(cancelled_error())});
}

// ---------------------------------------------------------------------------------------------------

namespace {
std::mutex g_engine_mu;
std::unique_ptr<Engine>& engine_slot() {
  static std::unique_ptr<Engine> slot;
  return slot;
}
}  // namespace

std::expected<Engine*, HttpError> Engine::process() {
  std::lock_guard lk(g_engine_mu);
  auto& slot = engine_slot();
  if (slot) return slot.get();

  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return std::unexpected(HttpError{HttpErrorKind::build, curl_easy_strerror(global), static_cast<int>(global)});
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr)
    return std::unexpected(HttpError{HttpErrorKind::build, "libcurl could not create its multi handle", 0});
  // libcurl keeps one connection cache per multi handle; this bounds the idle connections of all
  // client profiles together.
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 64L);
  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    curl_multi_cleanup(raw->multi);
    return std::unexpected(HttpError{HttpErrorKind::build, e.what(), 0});
  }
  slot.reset(new Engine(std::move(impl)));
  return slot.get();
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
}

void Engine::post(std::function<void()> command) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->commands.push_back(std::move(command));
  }
  curl_multi_wakeup(impl_->multi);
}

std::shared_ptr<Exchange> Engine::start(const ClientConfig& config, Request request,
                                        Exchange::HeadHandler on_head, std::optional<PinnedHost> pin) {
  auto ex = std::make_shared<Exchange>(Exchange::Passkey{}, this, std::move(on_head));
  ex->request_ = std::move(request);
  ex->pin_ = std::move(pin);
  std::optional<TransportOverride> route;
  {
    std::lock_guard lk(impl_->mu);
    route = impl_->target;
  }
  post([this, ex, config, route = std::move(route)] { impl_->begin(ex, config, route); });
  return ex;
}

void Engine::set_transport_override(std::optional<TransportOverride> target) {
  std::lock_guard lk(impl_->mu);
  impl_->target = std::move(target);
}

Engine::Stats Engine::settle() {
  std::promise<Stats> done;
  auto result = done.get_future();
  post([this, &done] {
    Stats stats{impl_->slots.size(), impl_->easy_handles.load(), 0};
    for (const auto& [easy, ex] : impl_->slots) {
      std::lock_guard lk(ex->mu_);
      if (ex->paused_) ++stats.paused;
    }
    done.set_value(stats);
  });
  return result.get();
}

ScopedTransportOverride::ScopedTransportOverride(TransportOverride target) {
  if (auto engine = Engine::process()) (*engine)->set_transport_override(std::move(target));
}

ScopedTransportOverride::~ScopedTransportOverride() {
  if (auto engine = Engine::process()) (*engine)->set_transport_override(std::nullopt);
}

}  // namespace corvane::net
