#include "tools/monitor_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <cerrno>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/async/readable_wait.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/utf8.h"
#include "net/websocket.h"

namespace corvane::tools::monitor {

namespace {

using async::AsyncError;
using Waited = std::optional<std::expected<void, AsyncError>>;

constexpr std::string_view kEventTruncated = " \xE2\x80\xA6 [event truncated]";

std::string lines_flood_text(std::uint64_t dropped) {
  return fmt::format(
      "was auto-stopped: it flooded ({} lines dropped after the event queue filled). Restart it with a tighter filter "
      "\xE2\x80\x94 pipe through `grep --line-buffered` for exactly the lines you would act on.",
      dropped);
}

std::string frames_flood_text(std::uint64_t dropped) {
  return fmt::format(
      "was auto-stopped: it flooded ({} frames dropped after the event queue filled). Subscribe to a filtered feed, "
      "or wrap the socket in a command that filters frames.",
      dropped);
}

std::uint64_t whole_seconds(std::optional<std::chrono::milliseconds> timeout) {
  return timeout ? static_cast<std::uint64_t>(timeout->count() / 1000) : 0;
}

Clock::steady_time deadline_of(Clock::steady_time start, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) return start + std::chrono::duration_cast<Clock::steady_time::duration>(*timeout);
  return start + std::chrono::duration_cast<Clock::steady_time::duration>(kNoDeadline);
}

// A late tick is not caught up: the next one comes a whole period after it.
Clock::steady_time after_tick(Clock::steady_time due, Clock::steady_time now) {
  return (now > due ? now : due) + std::chrono::duration_cast<Clock::steady_time::duration>(kTickPeriod);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::move_only_function<void()> kill_job(ChildHandle* child) {
  return [child] { (void)child->kill(); };
}

// Ends the whole tree and returns once every process of it is gone; an error is ignored.
asio::awaitable<void> kill_tree(ChildHandle* child) {
  auto killing = async::run_blocking(kill_job(child));
  co_await std::move(killing);
}

std::move_only_function<std::expected<std::vector<net::IpAddress>, std::string>()> lookup_job(
    egress::NameLookup lookup, std::string host) {
  return [lookup = std::move(lookup), host = std::move(host)] { return lookup(host); };
}

// The closing notice when there is one, raced against `stop` (a stop abandons it), then the entry removed.
asio::awaitable<void> end_watch(MonitorFeed* feed, std::shared_ptr<MonitorRegistry> registry,
                                async::CancellationToken stop, std::optional<std::string> final_text) {
  if (final_text && !stop.is_cancelled()) {
    Waited stopped;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(stop.cancelled(), &stopped));
    ops.push_back(feed->deliver_final_notice(registry, std::move(*final_text)));
    auto racing = async::first_of(std::move(ops));
    co_await std::move(racing);
  }
  registry->unregister(feed->id);
}

using Received = std::optional<std::expected<net::WsChunk, net::WsError>>;

asio::awaitable<void> receive_into(net::WebSocketClient* socket, Received* out) {
  auto receiving = socket->receive();
  out->emplace(co_await std::move(receiving));
}

enum class PipeRead { data, ended, empty };

// One non-blocking read; a read error counts as the end of the pipe.
PipeRead read_pipe(const Fd& pipe, std::string& buf, std::size_t& n) {
  for (;;) {
    const ssize_t got = ::read(pipe.get(), buf.data(), buf.size());
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return PipeRead::data;
    }
    if (got == 0) return PipeRead::ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? PipeRead::empty : PipeRead::ended;
  }
}

}  // namespace

void CaptureWriter::write(std::string_view bytes) {
  while (fd_.valid() && !bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fd_.reset();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string text_event(std::string_view head, bool longer) {
  if (!longer && head.size() <= kMaxEventBytes) return utf8::lossy(head);
  std::size_t cut = kMaxEventBytes;
  while (cut > 0 && cut < head.size() && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  return utf8::lossy(head.substr(0, cut)) + std::string(kEventTruncated);
}

asio::awaitable<void> run_command_watch(CommandWatch w) {
  const auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<Clock> clock = w.registry->clock();
  const Clock::steady_time start = clock->now_steady();
  const Clock::steady_time deadline = deadline_of(start, w.timeout);
  Clock::steady_time next_tick = start;

  std::unique_ptr<async::ReadableWait> out_ready;
  std::unique_ptr<async::ReadableWait> err_ready;
  if (w.stdout_pipe.valid()) {
    set_nonblocking(w.stdout_pipe.get());
    out_ready = std::make_unique<async::ReadableWait>(ex, w.stdout_pipe.get());
  }
  if (w.stderr_pipe.valid()) {
    set_nonblocking(w.stderr_pipe.get());
    err_ready = std::make_unique<async::ReadableWait>(ex, w.stderr_pipe.get());
  }
  const auto close_pipe = [](std::unique_ptr<async::ReadableWait>& ready, Fd& pipe) {
    ready.reset();  // before the descriptor it watches
    pipe.reset();
  };

  std::string buf(kPipeReadBytes, '\0');
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::optional<std::string> final_text;
  bool kill = false;
  bool reap = false;

  for (;;) {
    if (w.stop.is_cancelled()) {
      kill = true;
      break;
    }
    const Clock::steady_time now = clock->now_steady();
    if (now >= deadline) {
      kill = true;
      final_text = fmt::format("timed out after {}s and was killed.", whole_seconds(w.timeout));
      break;
    }
    std::size_t n = 0;
    if (w.stdout_pipe.valid()) {
      const PipeRead r = read_pipe(w.stdout_pipe, buf, n);
      if (r == PipeRead::data) {
        const std::string_view chunk(buf.data(), n);
        if (w.capture) w.capture->write(chunk);
        splitter.feed(chunk, lines);
        for (auto& line : lines) w.feed.push_event(std::move(line));
        lines.clear();
        continue;
      }
      if (r == PipeRead::ended) {
        close_pipe(out_ready, w.stdout_pipe);
        if (!w.stderr_pipe.valid()) {
          reap = true;
          break;
        }
        continue;
      }
    }
    if (w.stderr_pipe.valid()) {
      const PipeRead r = read_pipe(w.stderr_pipe, buf, n);
      if (r == PipeRead::data) {
        if (w.capture) w.capture->write(std::string_view(buf.data(), n));
        continue;
      }
      if (r == PipeRead::ended) {
        close_pipe(err_ready, w.stderr_pipe);
        if (!w.stdout_pipe.valid()) {
          reap = true;
          break;
        }
        continue;
      }
    }
    if (now >= next_tick) {
      next_tick = after_tick(next_tick, now);
      const MonitorFeed::BatchOutcome outcome = w.feed.deliver_batch(*w.registry);
      if (outcome == MonitorFeed::BatchOutcome::TargetGone) {
        kill = true;
        break;
      }
      if (w.feed.dropped_total >= kFloodEvictions) {
        kill = true;
        final_text = lines_flood_text(w.feed.dropped_total);
        break;
      }
      continue;
    }

    Waited stopped, expired, out_waited, err_waited, ticked;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(w.stop.cancelled(), &stopped));
    ops.push_back(async::store_result(async::sleep_until(clock, deadline), &expired));
    if (out_ready) ops.push_back(async::store_result(out_ready->ready(), &out_waited));
    if (err_ready) ops.push_back(async::store_result(err_ready->ready(), &err_waited));
    ops.push_back(async::store_result(async::sleep_until(clock, next_tick), &ticked));
    auto waiting = async::first_of(std::move(ops));
    co_await std::move(waiting);
    // A pipe the reactor cannot watch would never report: it counts as ended.
    if (out_waited && !*out_waited && out_waited->error().kind == AsyncError::Kind::closed)
      close_pipe(out_ready, w.stdout_pipe);
    if (err_waited && !*err_waited && err_waited->error().kind == AsyncError::Kind::closed)
      close_pipe(err_ready, w.stderr_pipe);
    if (!w.stdout_pipe.valid() && !w.stderr_pipe.valid()) {
      reap = true;
      break;
    }
  }

  if (reap) {
    // Both pipes are closed; the stop and the deadline still hold while the process is waited for.
    async::ReadableWait report(ex, w.child->report_fd());
    for (;;) {
      if (w.stop.is_cancelled()) {
        kill = true;
        break;
      }
      if (clock->now_steady() >= deadline) {
        kill = true;
        final_text = fmt::format("timed out after {}s and was killed.", whole_seconds(w.timeout));
        break;
      }
      auto exit = w.child->check_exit();
      if (!exit) {
        final_text = fmt::format("could not be reaped: {}.", exit.error().message());
        break;
      }
      if (*exit) {
        final_text = fmt::format("exited with code {}.", static_cast<std::int32_t>((*exit)->code()));
        break;
      }
      Waited stopped, expired, reported;
      std::vector<asio::awaitable<void>> ops;
      ops.push_back(async::store_result(w.stop.cancelled(), &stopped));
      ops.push_back(async::store_result(async::sleep_until(clock, deadline), &expired));
      ops.push_back(async::store_result(report.ready(), &reported));
      auto waiting = async::first_of(std::move(ops));
      co_await std::move(waiting);
      if (reported && !*reported && reported->error().kind == AsyncError::Kind::closed) {
        final_text = "could not be reaped: the process's exit cannot be watched.";
        break;
      }
    }
    if (!kill) {
      // The last line of output, when it had no line feed.
      if (!splitter.skipping() && !splitter.buffer().empty())
        w.feed.push_event(monitor::line_to_text(splitter.take_buffer()));
    }
  }
  if (kill) {
    auto killing = kill_tree(w.child.get());
    co_await std::move(killing);
  }

  auto ending = end_watch(&w.feed, w.registry, w.stop, std::move(final_text));
  co_await std::move(ending);
  close_pipe(out_ready, w.stdout_pipe);
  close_pipe(err_ready, w.stderr_pipe);
  w.child.reset();
  w.capture.reset();
  w.feed.pending.clear();
  w.finished.cancel();
}

asio::awaitable<void> run_socket_watch(SocketWatch w) {
  const std::shared_ptr<Clock> clock = w.registry->clock();
  const Clock::steady_time start = clock->now_steady();
  const Clock::steady_time deadline = deadline_of(start, w.timeout);
  Clock::steady_time next_tick = start;

  // The message being received: the start of a text (enough to cut it), or the size of a binary one.
  std::string head;
  bool longer = false;
  std::uint64_t binary_bytes = 0;
  std::optional<std::string> final_text;

  for (;;) {
    if (w.stop.is_cancelled()) break;
    const Clock::steady_time now = clock->now_steady();
    if (now >= deadline) {
      final_text = fmt::format("timed out after {}s; the socket was closed.", whole_seconds(w.timeout));
      break;
    }

    Waited stopped, expired, ticked;
    Received chunk;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(async::store_result(w.stop.cancelled(), &stopped));
    ops.push_back(async::store_result(async::sleep_until(clock, deadline), &expired));
    ops.push_back(receive_into(w.socket.get(), &chunk));
    ops.push_back(async::store_result(async::sleep_until(clock, next_tick), &ticked));
    auto waiting = async::first_of(std::move(ops));
    co_await std::move(waiting);

    // The fixed order: stop, deadline, the message, the tick.
    if (w.stop.is_cancelled()) break;
    if (clock->now_steady() >= deadline) {
      final_text = fmt::format("timed out after {}s; the socket was closed.", whole_seconds(w.timeout));
      break;
    }
    if (chunk && !*chunk && chunk->error().message == "cancelled") chunk.reset();
    if (chunk) {
      if (!*chunk) {
        final_text = chunk->error().message == "connection closed"
                         ? std::string("socket closed.")
                         : fmt::format("socket error: {}.", chunk->error().message);
        break;
      }
      net::WsChunk& p = **chunk;
      if (p.kind == net::WsChunk::Kind::close) {
        final_text = p.close_code ? fmt::format("socket closed (code {}).", *p.close_code) : "socket closed.";
        break;
      }
      if (p.kind == net::WsChunk::Kind::text) {
        if (w.capture) w.capture->write(p.data);
        const std::size_t room = kMaxEventBytes + 1 - std::min(head.size(), kMaxEventBytes + 1);
        head.append(p.data, 0, std::min(room, p.data.size()));
        if (p.data.size() > room) longer = true;
        if (p.last) {
          if (w.capture) w.capture->write("\n");
          w.feed.push_event(text_event(head, longer));
          head.clear();
          longer = false;
        }
      } else if (p.kind == net::WsChunk::Kind::binary) {
        binary_bytes += p.data.size();
        if (p.last) {
          std::string event = fmt::format("[binary frame, {} bytes]", binary_bytes);
          if (w.capture) w.capture->write(event + "\n");
          w.feed.push_event(std::move(event));
          binary_bytes = 0;
        }
      }
      continue;
    }
    const Clock::steady_time tick_now = clock->now_steady();
    if (tick_now >= next_tick) {
      next_tick = after_tick(next_tick, tick_now);
      const MonitorFeed::BatchOutcome outcome = w.feed.deliver_batch(*w.registry);
      if (outcome == MonitorFeed::BatchOutcome::TargetGone) break;
      if (w.feed.dropped_total >= kFloodEvictions) {
        final_text = frames_flood_text(w.feed.dropped_total);
        break;
      }
    }
  }

  auto ending = end_watch(&w.feed, w.registry, w.stop, std::move(final_text));
  co_await std::move(ending);
  // Dropped without a close frame of ours.
  w.socket.reset();
  w.capture.reset();
  w.feed.pending.clear();
  w.finished.cancel();
}

asio::awaitable<std::expected<std::unique_ptr<net::WebSocketClient>, std::string>> connect_socket(SocketTarget t) {
  using R = std::expected<std::unique_ptr<net::WebSocketClient>, std::string>;
  std::vector<net::IpAddress> addresses;
  if (auto literal = t.url.ip()) {
    addresses.push_back(*literal);
  } else {
    egress::NameLookup lookup = t.lookup ? t.lookup : egress::system_lookup();
    auto looking = async::run_blocking(lookup_job(std::move(lookup), t.host));
    auto found = co_await std::move(looking);
    if (!found) co_return R(std::unexpected(fmt::format("could not resolve `{}`: {}", t.host, found.error())));
    addresses = std::move(*found);
  }
  for (const net::IpAddress& address : addresses)
    if (t.policy.is_blocked(address))
      co_return R(std::unexpected(fmt::format("SSRF guard: host `{}` resolves to non-public address {} \xE2\x80\x94 refused",
                                              t.host, address.to_string())));

  auto connecting = net::websocket::connect_addresses(std::move(addresses), t.port);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return R(std::unexpected(fmt::format("could not connect to `{}:{}`: {}", t.host, t.port, socket.error())));

  net::WsOptions options;
  if (!t.protocols.empty()) {
    options.protocols = net::websocket::join_protocols(t.protocols);
    if (!options.protocols) co_return R(std::unexpected(std::string("invalid characters in `protocols`")));
  }
  options.ca_pem = std::move(t.ca_pem);
  auto opening = net::WebSocketClient::open(std::move(*socket), std::move(t.url), std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return R(std::unexpected(fmt::format("websocket handshake with `{}` failed: {}", t.host, opened.error().message)));
  co_return R(std::move(*opened));
}

}  // namespace corvane::tools::monitor
