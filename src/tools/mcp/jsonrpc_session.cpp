#include "tools/mcp/jsonrpc_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/oneshot.h"
#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"

namespace corvane::tools::mcp {

namespace {

constexpr std::string_view kTransportTarget = "corvane_tools::mcp::transport";
constexpr std::string_view kClosed = "connection closed";
constexpr std::size_t kChunk = 64 * 1024;

using Answer = std::expected<nlohmann::json, std::string>;

std::string encode_line(const nlohmann::json& message) {
  std::string line;
  json::Writer(line).value(message);
  line.push_back('\n');
  return line;
}

nlohmann::json message_of(std::string_view method, nlohmann::json params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

struct JsonRpcSession::Core {
  std::string server;
  Fd to_server;
  Fd from_server;
  Fd server_errors;
  Fd wake;  // eventfd: more to write, or stop
  std::thread thread;
  std::move_only_function<void()> on_drop;

  std::mutex mu;
  std::map<std::uint64_t, async::OneshotSender<Answer>> pending;
  // Bytes the pipe would not take yet; the thread writes them when it can. Empty: a sender writes its line
  // itself (no hop to the thread on the way out).
  std::string unwritten;
  std::uint64_t next_id = 1;
  bool closed = false;
  std::atomic<bool> stop{false};

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Writes or queues a line, in order with every other; false when the session has closed (or closes
  // now because the server stopped reading).
  bool send_line(std::string_view line) {
    bool broken = false;
    bool queued = false;
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      if (!unwritten.empty()) {
        unwritten.append(line);
        return true;
      }
      ssize_t n = ::write(to_server.get(), line.data(), line.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = 0;
      if (n < 0) {
        broken = true;
      } else if (static_cast<std::size_t>(n) < line.size()) {
        unwritten.assign(line.substr(static_cast<std::size_t>(n)));
        queued = true;
      }
    }
    if (broken) {
      close();
      return false;
    }
    if (queued) signal();
    return true;
  }

  // Ends the session: every waiting request fails; later ones fail at once.
  void close() {
    std::map<std::uint64_t, async::OneshotSender<Answer>> waiting;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      waiting.swap(pending);
      unwritten.clear();
    }
    for (auto& [id, tx] : waiting) (void)tx.send(std::unexpected(std::string(kClosed)));
  }

  void answer_server_request(const nlohmann::json& id, const std::string& method) {
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
      reply["result"] = nlohmann::json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    (void)send_line(encode_line(reply));
  }

  // False: the line cannot be decoded and the session must close.
  bool handle_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = json::decode_text(line, [](json::Reader& r) { return json::de::json_value(r); });
    if (!parsed) return undecodable(parsed.error().message());
    const nlohmann::json& m = *parsed;
    if (!m.is_object() || m.value("jsonrpc", nlohmann::json()) != "2.0") return undecodable("not a JSON-RPC 2.0 message");
    auto method = m.find("method");
    auto id = m.find("id");
    if (method != m.end()) {
      if (!method->is_string()) return undecodable("not a JSON-RPC 2.0 message");
      if (id != m.end()) answer_server_request(*id, method->get<std::string>());
      return true;  // a notification: nothing is waiting for it
    }
    const bool has_result = m.contains("result");
    const bool has_error = m.contains("error");
    if (id == m.end() || has_result == has_error) return undecodable("not a JSON-RPC 2.0 message");
    if (!id->is_number_unsigned()) return true;  // never one of ours
    std::optional<async::OneshotSender<Answer>> waiter;
    {
      std::lock_guard lk(mu);
      if (auto it = pending.find(id->get<std::uint64_t>()); it != pending.end()) {
        waiter.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    if (!waiter) {
      log::debug(kTransportTarget, "dropping an MCP reply no request waits for", {{"server", server}});
      return true;
    }
    if (has_error) {
      (void)waiter->send(std::unexpected(jsonrpc_error_text(m["error"])));
    } else {
      (void)waiter->send(m["result"]);
    }
    return true;
  }

  bool undecodable(const std::string& error) {
    log::error(kTransportTarget, "MCP server sent an undecodable message; closing transport",
               {{"server", server}, {"error", error}});
    return false;
  }

  void run() {
    // A server that closed its input must give EPIPE here, not a signal that ends the application.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::string partial;  // the incoming line so far
    std::string chunk(kChunk, '\0');
    while (!stop.load(std::memory_order_acquire)) {
      bool writing = false;
      {
        std::lock_guard lk(mu);
        writing = !unwritten.empty();
      }
      pollfd fds[4] = {{wake.get(), POLLIN, 0},
                       {from_server.get(), POLLIN, 0},
                       {writing ? to_server.get() : -1, POLLOUT, 0},
                       {server_errors.get(), POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      if (fds[2].revents != 0) {
        std::lock_guard lk(mu);
        const ssize_t n = ::write(to_server.get(), unwritten.data(), unwritten.size());
        if (n > 0) {
          unwritten.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          break;  // the server closed its input
        }
      }
      if (fds[3].revents != 0) {
        const ssize_t n = ::read(server_errors.get(), chunk.data(), chunk.size());
        if (n > 0) {
          [[maybe_unused]] auto w = ::write(STDERR_FILENO, chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          server_errors.reset();
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(from_server.get(), chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          break;
        }
        if (!take(std::string_view(chunk.data(), static_cast<std::size_t>(n)), partial)) break;
      }
    }
    close();
  }

  // Cuts `bytes` at newlines onto `partial`; false once a line cannot be decoded.
  bool take(std::string_view bytes, std::string& partial) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::size_t piece = nl == std::string_view::npos ? bytes.size() : nl;
      if (partial.size() + piece > kMaxLineBytes)
        return undecodable("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      partial.append(bytes.substr(0, piece));
      if (nl == std::string_view::npos) return true;
      bytes.remove_prefix(nl + 1);
      const bool ok = handle_line(partial);
      partial.clear();
      if (!ok) return false;
      // A long line's buffer is not kept for the short ones that follow.
      if (partial.capacity() > kChunk) partial.shrink_to_fit();
    }
    return true;
  }
};

std::shared_ptr<JsonRpcSession> JsonRpcSession::start(std::string server, Fd to_server, Fd from_server,
                                                      Fd server_errors, std::move_only_function<void()> on_drop) {
  auto core = std::make_shared<Core>();
  core->server = std::move(server);
  core->to_server = std::move(to_server);
  core->from_server = std::move(from_server);
  core->server_errors = std::move(server_errors);
  core->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  core->on_drop = std::move(on_drop);
  // Senders write from any thread and must never block on a server that stopped reading.
  set_nonblocking(core->to_server.get());
  set_nonblocking(core->from_server.get());
  set_nonblocking(core->server_errors.get());
  std::shared_ptr<JsonRpcSession> session(new JsonRpcSession());
  session->core_ = core;
  if (!core->wake.valid()) {
    core->close();
    return session;
  }
  core->thread = std::thread([core] {
    pthread_setname_np(pthread_self(), "mcp-stdio");
    core->run();
  });
  return session;
}

JsonRpcSession::~JsonRpcSession() {
  core_->stop.store(true, std::memory_order_release);
  if (core_->thread.joinable()) {
    core_->signal();
    core_->thread.join();
  }
  core_->close();
  core_->to_server.reset();
  core_->from_server.reset();
  core_->server_errors.reset();
  if (core_->on_drop) core_->on_drop();
}

asio::awaitable<std::expected<nlohmann::json, std::string>> JsonRpcSession::request(std::string method,
                                                                                     nlohmann::json params) {
  auto channel = async::oneshot<Answer>();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return std::unexpected(std::string(kClosed));
    id = core_->next_id++;
    core_->pending.emplace(id, std::move(channel.first));
  }
  nlohmann::json message = message_of(method, std::move(params));
  message["id"] = id;
  // A session that closes meanwhile has answered the waiter already.
  (void)core_->send_line(encode_line(message));
  auto received = co_await channel.second.receive();
  if (received) co_return std::move(*received);
  bool forgotten = false;
  {
    std::lock_guard lk(core_->mu);
    forgotten = core_->pending.erase(id) > 0;
  }
  // The server may still be working on it: tell it nobody waits any more.
  if (forgotten)
    (void)core_->send_line(encode_line(message_of("notifications/cancelled", {{"requestId", id}, {"reason", "cancelled"}})));
  if (received.error().kind == async::AsyncError::Kind::cancelled) co_return std::unexpected(std::string("cancelled"));
  co_return std::unexpected(std::string(kClosed));
}

asio::awaitable<void> JsonRpcSession::notify(std::string method, nlohmann::json params) {
  (void)core_->send_line(encode_line(message_of(method, std::move(params))));
  co_return;
}

}  // namespace corvane::tools::mcp
