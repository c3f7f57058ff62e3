#pragma once
// The process's one HTTP engine: libcurl's multi interface driven by a single thread ("corvane-http").
//
// This header is the thread-safe callback core. Coroutines use the awaitable face in client.h, which is
// built on it. Handlers given here run either on the engine thread or inline on the calling thread; they
// must be quick and must not block. They are never called with an engine lock held.
//
// Proxies come from the environment ("http_proxy", "https_proxy", "no_proxy") as libcurl reads them,
// except for profiles that set `no_proxy` or an address guard: a proxy would resolve the name itself,
// past the guard.
//
// Request headers carry credentials. The engine zeroes every copy it owns before the memory is freed:
// the request's header strings once libcurl has taken its header lines, the lines it formats, and the
// header list handed to libcurl when the transfer is released. What it cannot reach stays as it is:
// the request libcurl formats and sends from its own buffers, and OpenSSL's record buffers that carry
// it encrypted; those are freed unwiped by the libraries themselves.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_error.h"
#include "net/ip_address.h"

namespace corvane::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a header the caller sets replaces libcurl's own. A name or value holding CR,
  // LF or NUL fails the request (HttpErrorKind::send) instead of being sent. Engine::start zeroes and
  // empties these strings once they are handed over.
  Headers headers;
  std::string body;  // sent as is (no Content-Type is added); GET and HEAD send none
  // Replaces the profile's whole-exchange limit for this request (zero: no limit). A streamed reply
  // that may run for many minutes sets zero here and bounds silence with `idle_timeout` instead.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Fails the request (HttpErrorKind::timeout) once nothing has arrived from the peer for this long:
  // no head byte and no body byte. Time during which the transfer is paused because its reader is
  // behind does not count. Zero: no idle limit.
  std::chrono::milliseconds idle_timeout{0};
};

// The status line and headers of the final reply (interim 1xx replies and proxy CONNECT replies are
// skipped; trailers are ignored).
struct ResponseHead {
  int status = 0;
  Headers headers;

  // The first header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Url;

// Keeps a profile's connections away from addresses it must not reach. Both functions must be safe to
// call from any thread at once.
struct AddressGuard {
  // Resolves a host name and decides on it: the addresses the request may connect to, or the refusal
  // text. Client::send runs it on the blocking pool before each request whose host is a name; the
  // addresses are then pinned, so the connection goes where the test was made (no second lookup that
  // a rebinding name server could answer differently).
  std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host)> resolve;
  // Whether a connection to `address` may be used. Asked for every socket the engine opens and every
  // kept connection it reuses; `pinned` says that `resolve` admitted the address for this request.
  // Literal-address hosts, and names reached through Client::start (which resolves nothing itself),
  // come here unpinned.
  std::function<bool(const IpAddress& address, bool pinned)> may_connect;
};

// Decides on one redirect that Client::send is about to follow: `chain` holds the URLs requested so far
// in this exchange, the first request's included and the current one last. An error text refuses the
// redirect; the send then fails with HttpErrorKind::redirect carrying that text.
using RedirectRule = std::function<std::expected<void, std::string>(const Url& target, const std::vector<std::string>& chain)>;

// The fixed settings of one client profile. A zero duration means "no limit".
struct ClientConfig {
  std::chrono::milliseconds request_timeout{0};  // the whole exchange, body included
  std::chrono::milliseconds connect_timeout{0};
  std::size_t idle_per_host = 0;                 // connections kept for reuse (see Engine)
  std::optional<std::string> user_agent;         // none: no User-Agent header unless a request sets one
  // No proxy from the environment: every request connects directly.
  bool no_proxy = false;
  // When set, every request of the profile goes through the guard (and uses no proxy), and
  // Client::send sends the URL in the URL reader's normalised form.
  std::shared_ptr<const AddressGuard> address_guard;
  // Without a rule redirects are never followed: a 3xx reply is handed back as it is. With one,
  // Client::send follows 301, 302, 303, 307 and 308 replies that carry a Location, asking the rule
  // first (303, and 301/302 after a POST, continue as a GET without a body; Authorization and Cookie
  // headers are not carried to another origin). Client::start never follows redirects.
  RedirectRule redirect_policy;
};

// The addresses Client::send pinned for one request's host.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
};

// Where tests send every request: the fake server's address and the CA that signed its certificate.
// Host names, SNI and certificate checks stay those of the request's URL.
struct TransportOverride {
  std::string connect_host = "127.0.0.1";
  int connect_port = 0;
  std::string ca_pem;  // trusted instead of the system's CAs
};

// One body frame: some bytes, or nullopt at the clean end of the body, or the error that ended it.
using Chunk = std::expected<std::optional<std::string>, HttpError>;

class Engine;

// One request in flight. Shared between the engine and the caller; the caller's side calls next_chunk
// and cancel. Not copyable.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using HeadHandler = std::move_only_function<void(std::expected<ResponseHead, HttpError>)>;
  using ChunkHandler = std::move_only_function<void(Chunk)>;

  // The next frame of the body, at most one call outstanding. Everything buffered so far comes as one
  // chunk of at most Engine::kWindow bytes. When the buffer is full the transfer is paused, and it
  // resumes when the caller takes the buffer, so a slow reader holds at most one window of the body.
  void next_chunk(ChunkHandler handler);

  // Stops the request: the engine removes and frees its easy handle and its slot; a pending head or
  // chunk handler gets HttpErrorKind::cancelled. No effect once the body has ended.
  void cancel();

  // True once the body ended, failed or was cancelled.
  bool finished() const;

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

 private:
  friend class Engine;
  struct Passkey {};

 public:
  Exchange(Passkey, Engine* engine, HeadHandler on_head);

 private:
  Engine* engine_;
  mutable std::mutex mu_;
  HeadHandler on_head_;          // until the head is handed over
  ChunkHandler on_chunk_;        // a reader waiting for data
  std::string buffered_;         // body bytes not yet taken
  std::optional<HttpError> error_;
  bool ended_ = false;           // the body ended (cleanly or by error_)
  bool cancelled_ = false;
  bool paused_ = false;          // the engine returned "pause" to libcurl
  // Engine-thread state.
  void* easy_ = nullptr;
  void* header_list_ = nullptr;
  void* connect_to_list_ = nullptr;
  void* resolve_list_ = nullptr;
  std::shared_ptr<const AddressGuard> guard_;
  std::optional<PinnedHost> pin_;
  std::string vetoed_;  // the last address the guard refused
  Request request_;
  ResponseHead head_;
  bool head_done_ = false;
  bool resent_ = false;  // already sent a second time, on a fresh connection
  std::chrono::steady_clock::time_point last_arrival_{};  // the idle limit counts from here
  char error_buffer_[256] = {};

  friend struct EngineCallbacks;
};

class Engine {
 public:
  // The most body bytes one exchange buffers before its transfer is paused.
  static constexpr std::size_t kWindow = 64 * 1024;

  // The process-wide engine, started on first use. Fails when libcurl or the thread cannot be set up;
  // the next call tries again.
  static std::expected<Engine*, HttpError> process();

  // Starts a request. `on_head` is called exactly once: with the reply's head, or with the error that
  // ended the request before one arrived (cancellation included). The body is then read through the
  // returned exchange. `pin`: the addresses a guarded profile resolved for the request's host.
  std::shared_ptr<Exchange> start(const ClientConfig& config, Request request,
                                  Exchange::HeadHandler on_head, std::optional<PinnedHost> pin = std::nullopt);

  // Every request started after this call goes to `target` instead (nullopt: back to the real address).
  void set_transport_override(std::optional<TransportOverride> target);

  struct Stats {
    std::size_t slots = 0;         // exchanges the engine tracks
    std::size_t easy_handles = 0;  // libcurl easy handles alive
    std::size_t paused = 0;        // transfers paused because their reader is behind
  };
  // Waits until the engine thread has run every command issued before this call, then reports. Must
  // not be called from an engine handler.
  Stats settle();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  friend class Exchange;
  friend struct EngineCallbacks;
  void post(std::function<void()> command);
  std::unique_ptr<Impl> impl_;
};

// Installs a transport override for its lifetime and removes it on destruction.
class ScopedTransportOverride {
 public:
  explicit ScopedTransportOverride(TransportOverride target);
  ~ScopedTransportOverride();
  ScopedTransportOverride(const ScopedTransportOverride&) = delete;
  ScopedTransportOverride& operator=(const ScopedTransportOverride&) = delete;
};

}  // namespace corvane::net
