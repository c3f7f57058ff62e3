#pragma once
// The two watch loops of the Monitor and the connection step of its WebSocket source. A watch is one
// detached task that owns everything of its monitor (feed, child or socket, pipes, capture file) and is
// reached from outside only through its `stop` and `finished` tokens.
//
// Each pass of a loop takes the first ready of, in this fixed order: `stop`, the deadline, the source
// (standard output, then standard error; or the socket's next message), the 200 ms tick. A source that
// always has data holds the tick back, so batches go out when it pauses. The tick delivers one batch;
// a lost session ends the watch silently, 5,000 evicted events in all stop it as a flood. A watch that
// ends for any reason but a stop or a lost session sends its closing notice (MonitorFeed::
// deliver_final_notice), then unregisters, releases its source and cancels `finished` as its last act.
//
// A command whose pipes are closed is reaped with `stop` and the deadline still in force, so a process
// that closed its pipes but keeps running cannot hold a TaskStop (which waits on `finished`).
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "base/fd.h"
#include "net/url.h"
#include "tools/contained_process.h"
#include "tools/egress.h"
#include "tools/monitor_registry.h"

namespace corvane::net {
class WebSocketClient;
}

namespace corvane::tools::monitor {

// Bytes asked of a pipe per read.
inline constexpr std::size_t kPipeReadBytes = 16384;
// The period of the delivery tick.
inline constexpr std::chrono::milliseconds kTickPeriod{200};
// The deadline of a watch without a time-out.
inline constexpr std::chrono::hours kNoDeadline{24 * 3650};
// Evictions over a watch's life after which it is stopped as a flood.
inline constexpr std::uint64_t kFloodEvictions = 5000;
// Bytes of a text message kept in its event.
inline constexpr std::size_t kMaxEventBytes = 4096;

// The capture file as a watch writes it: every byte in order, until a write fails; from then on nothing
// more is written and the watch goes on without it.
class CaptureWriter {
 public:
  explicit CaptureWriter(Fd fd) : fd_(std::move(fd)) {}
  void write(std::string_view bytes);
  bool open() const { return fd_.valid(); }

 private:
  Fd fd_;
};

// What a command watch owns.
struct CommandWatch {
  MonitorFeed feed;
  std::unique_ptr<ChildHandle> child;  // a TerminateTreeOnDrop: releasing it ends what is left of the tree
  Fd stdout_pipe;
  Fd stderr_pipe;
  std::optional<std::chrono::milliseconds> timeout;  // none: persistent
  std::shared_ptr<MonitorRegistry> registry;
  async::CancellationToken stop;
  async::CancellationToken finished;
  std::optional<CaptureWriter> capture;
};

// What a socket watch owns.
struct SocketWatch {
  MonitorFeed feed;
  std::unique_ptr<net::WebSocketClient> socket;
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<MonitorRegistry> registry;
  async::CancellationToken stop;
  async::CancellationToken finished;
  std::optional<CaptureWriter> capture;
};

// Standard-output lines become events (standard error only goes to the capture file). Final texts:
// "exited with code <n>.", "could not be reaped: <error>.", "timed out after <s>s and was killed.", the
// lines-flood text. A stop, a lost session, a time-out and a flood kill the whole tree first.
asio::awaitable<void> run_command_watch(CommandWatch watch);

// Text messages become events (cut to kMaxEventBytes on a character boundary with " … [event
// truncated]"; the capture file gets them whole), binary ones "[binary frame, <n> bytes]". Final texts:
// "socket closed (code <n>).", "socket closed.", "socket error: <error>.", "timed out after <s>s; the
// socket was closed.", the frames-flood text.
asio::awaitable<void> run_socket_watch(SocketWatch watch);

// The text event of a whole message given its first bytes (at most kMaxEventBytes + 1 of them are
// needed) and whether more followed them.
std::string text_event(std::string_view head, bool longer);

// How a ws host name is looked up, and what a wss connection trusts.
struct SocketTarget {
  net::Url url;
  std::string host;  // as in the URL (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;
  std::vector<std::string> protocols;
  EgressPolicy policy;
  egress::NameLookup lookup;           // the system resolver when empty
  std::optional<std::string> ca_pem;   // none: the system's roots
};

// Resolution (off the I/O threads), the guard over every resolved address, TCP to those same addresses,
// the subprotocol header check and the opening handshake (TLS for wss). The failure texts:
// "could not resolve `<host>`: <error>", "SSRF guard: host `<host>` resolves to non-public address <ip> —
// refused", "could not connect to `<host>:<port>`: <error>", "invalid characters in `protocols`",
// "websocket handshake with `<host>` failed: <error>". No time limit of its own; cancellable.
asio::awaitable<std::expected<std::unique_ptr<net::WebSocketClient>, std::string>> connect_socket(SocketTarget target);

}  // namespace corvane::tools::monitor
