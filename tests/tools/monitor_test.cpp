// The Monitor through its calls, with real bash and a scripted WebSocket peer: argument checks, the start
// reply, command watches (batches on the tick, the closing notice, stderr only in the capture file, the
// time-out, the flood stop, a lost session, TaskStop, a descendant holding the pipes), socket watches
// (event cuts, binary frames, close codes, subprotocols, the connect deadline, the address guard) and the
// closing notice's retries, all on the manual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/log/log.h"
#include "testkit/temp_dir.h"
#include "testkit/websocket_peer.h"
#include "tools/monitor.h"
#include "tools/monitor_watch.h"
#include "tools/process_probe.h"
#include "tools/tasks.h"

namespace corvane::tools::monitor_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;
using nlohmann::json;
using testkit::WebSocketPeer;
using testkit::WsPeerConnection;

const std::string kDash = "\xE2\x80\x94";

// Answers with `answer` (delivered when empty) and keeps every text it was handed.
class RecordingSink final : public SelfPromptSink {
 public:
  std::function<SelfPromptResult(const std::string&)> answer;

  SelfPromptResult deliver(std::string_view session, events::WakeReason reason, std::string text) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(session, "alice");
    EXPECT_EQ(reason, events::WakeReason::MonitorEvent);
    seen_.push_back(text);
    return answer ? answer(text) : SelfPromptResult{};
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens `fifo` for writing (blocking until its reader is there), writes a line and closes it.
void release(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

class MonitorTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"monitor"};
  fs::path root = fs::canonical(dir.path());
  fs::path staging = root / "staging";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::io_context io;
  std::shared_ptr<MonitorRegistry> registry = std::make_shared<MonitorRegistry>(io.get_executor(), clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  core::ToolContext ctx;
  std::string marker = "CORVANE_MONITOR_TEST_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

  MonitorTest() {
    ctx.working_directory = root;
    ctx.offload_staging = staging;
    registry->wire_sink(sink);
  }
  ~MonitorTest() override {
    // Whatever a failed test left running ends with its watch.
    registry->stop_session("alice");
    io.restart();
    io.poll();
  }

  Monitor tool(MonitorOptions options = {}) { return Monitor("alice", registry, EgressPolicy(), std::move(options)); }

  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      io.restart();
      if (io.run_one() == 0) break;
    }
    ASSERT_TRUE(done());
  }
  // "ok: <text>", "failed: <text>" or "error: <message>".
  std::string call(const Monitor& monitor, json args, async::CancellationToken cancel = {}) {
    std::optional<core::ToolResult> out;
    start(io, [&]() -> asio::awaitable<void> { out = co_await monitor.call(std::move(args), ctx, cancel); });
    run_until([&] { return out.has_value(); });
    if (!out) return "(no answer)";
    if (!*out) return "error: " + out->error().message();
    return ((*out)->is_failure() ? "failed: " : "ok: ") + std::get<core::ToolBody::Inline>((*out)->body.value).text;
  }
  // Starts a command watch; its id. The command waits at a gate until the watch has taken its first tick
  // (at its start), so that what the command prints is delivered only by the ticks the test makes.
  std::string start_command(const Monitor& monitor, const std::string& command, const std::string& description,
                            std::optional<int> timeout_ms = std::nullopt) {
    const fs::path gate = fifo("gate-" + std::to_string(gates_++));
    json args{{"command", "read _ < '" + gate.string() + "'; " + command},
              {"description", description},
              {"persistent", !timeout_ms}};
    if (timeout_ms) args["timeout_ms"] = *timeout_ms;
    const std::string reply = call(monitor, args);
    EXPECT_TRUE(reply.starts_with("ok: Started monitor `mon_")) << reply;
    io.restart();
    io.poll();
    release(gate);
    return reply.substr(std::string("ok: Started monitor `").size(), reply.find('`', 22) - 21);
  }
  int gates_ = 0;
  // The watch's `finished` token (its entry is taken out of the registry, which the watch does not mind).
  async::CancellationToken finished_of(const std::string& id) {
    auto entry = registry->take_for_stop(id, "alice");
    EXPECT_TRUE(entry) << id;
    return entry ? entry->finished : async::CancellationToken();
  }
  fs::path only_capture() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(staging)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }
  std::size_t staged_files() {
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }
  fs::path fifo(const std::string& name) {
    const fs::path p = root / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  // A descendant that carries the marker in its environment and keeps running: printed "started" once it is
  // there.
  std::string marked_sleeper() { return marker + "=1 bash -c 'echo started; exec sleep 1000'"; }
};

TEST_F(MonitorTest, ArgumentsAreCheckedInOrder) {
  const Monitor monitor = tool();
  const std::string invalid = "error: invalid arguments for `Monitor`: ";
  const std::string pass_one =
      "pass `command` (a script whose stdout lines are events) or `ws` (a WebSocket whose text frames are events)";
  struct Case {
    json args;
    std::string expected;
  };
  const json base{{"description", "d"}, {"persistent", true}};
  auto with = [&](json extra) {
    json a = base;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  const Case cases[] = {
      {json{{"persistent", true}, {"command", "x"}}, invalid + "missing required string `description`"},
      {json{{"description", "d"}, {"persistent", "true"}, {"timeout_ms", 5}},
       invalid + "`persistent` is required and must be a boolean"},
      {json{{"description", "d"}, {"persistent", false}, {"command", "x"}},
       invalid + "`timeout_ms` is required for a non-persistent watch and must be an integer from 1000 through 3600000"},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", "5000"}, {"command", "x"}},
       invalid + "`timeout_ms` is required for a non-persistent watch and must be an integer from 1000 through 3600000"},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", 999}, {"command", "x"}},
       invalid + "`timeout_ms` must be an integer from 1000 through 3600000"},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", 3600001}, {"command", "x"}},
       invalid + "`timeout_ms` must be an integer from 1000 through 3600000"},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", 1500.5}, {"command", "x"}},
       invalid + "`timeout_ms` must be an integer from 1000 through 3600000"},
      {with({{"command", "   "}}), invalid + "`command` is empty"},
      {with({{"command", 42}}), invalid + pass_one},
      {base, invalid + pass_one},
      {with({{"command", "x"}, {"ws", {{"url", "ws://h/"}}}}), invalid + "pass exactly one of `command` and `ws`, not both"},
      {with({{"ws", "ws://h/"}}), invalid + "`ws.url` is required"},
      {with({{"ws", {{"protocols", {"a"}}}}}), invalid + "`ws.url` is required"},
      {with({{"ws", {{"url", "ws://h:99999/"}}}}), invalid + "`ws.url` is not a valid URL: invalid port number"},
      {with({{"ws", {{"url", "https://h/"}}}}), invalid + "`ws.url` must be ws:// or wss://, got `https`"},
      {with({{"ws", {{"url", "FTP://h/"}}}}), invalid + "`ws.url` must be ws:// or wss://, got `ftp`"},
      {with({{"ws", {{"url", "ws://h/"}, {"protocols", "a"}}}}), invalid + "`ws.protocols` must be an array of strings"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(monitor, c.args), c.expected) << c.args.dump();
  EXPECT_EQ(staged_files(), 0u);

  // What is accepted, without starting anything.
  struct Accepted {
    json args;
    std::optional<std::chrono::milliseconds> timeout;
  };
  const Accepted accepted[] = {
      {json{{"description", ""}, {"persistent", false}, {"timeout_ms", 1000}, {"command", "x"}}, std::chrono::milliseconds(1000)},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", 3600000}, {"command", "x"}},
       std::chrono::milliseconds(3600000)},
      {json{{"description", "d"}, {"persistent", false}, {"timeout_ms", 5000.0}, {"command", "x"}},
       std::chrono::milliseconds(5000)},
      {json{{"description", "d"}, {"persistent", true}, {"timeout_ms", 1}, {"command", " x "}, {"ws", nullptr}}, std::nullopt},
  };
  for (const Accepted& a : accepted) {
    auto parsed = monitor::parse_args(a.args);
    ASSERT_TRUE(parsed) << a.args.dump() << ": " << parsed.error().message();
    EXPECT_EQ(parsed->timeout, a.timeout);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed->source));
  }
  EXPECT_EQ(std::get<std::string>(monitor::parse_args(accepted[3].args)->source), " x ") << "run as given";

  // A capitalised scheme is lowered by the reader; the protocols keep their strings, in order.
  auto ws = monitor::parse_args(with({{"ws", {{"url", "WSS://Feed.Test/x"}, {"protocols", {"a", 1, "b"}}}}}));
  ASSERT_TRUE(ws);
  const auto& source = std::get<monitor::WsSource>(ws->source);
  EXPECT_EQ(source.url.href(), "wss://feed.test/x");
  EXPECT_EQ(source.protocols, (std::vector<std::string>{"a", "b"}));

  // The gate sees the command as a shell command, and no shell part for a socket alone.
  auto described = [](const core::GateSubject& g) { return std::get<core::GateSubject::Described>(g.value); };
  const auto command_gate = described(monitor.gate_subject(json{{"description", "errors\nin deploy"}, {"command", "tail -f x"}}));
  EXPECT_EQ(command_gate.summary, "monitor: errors");
  ASSERT_TRUE(command_gate.shell);
  EXPECT_EQ(command_gate.shell->command, "tail -f x");
  const auto socket_gate = described(monitor.gate_subject(json{{"ws", {{"url", "ws://h/"}}}}));
  EXPECT_EQ(socket_gate.summary, "monitor: a background source");
  EXPECT_FALSE(socket_gate.shell);
}

TEST_F(MonitorTest, StartRepliesAndStartsThatLeaveNothingBehind) {
  const Monitor monitor = tool();
  std::vector<async::CancellationToken> finished;
  const std::string persistent = call(monitor, json{{"command", "true"}, {"description", "p"}, {"persistent", true}});
  const fs::path capture = only_capture();
  EXPECT_EQ(persistent, "ok: Started monitor `mon_0` (p; persistent " + kDash +
                            " runs until you stop it or the session ends). Event batches will arrive as self-prompts. "
                            "Full transcript: " + capture.string() + " Stop with TaskStop(task_id=\"mon_0\").");
  finished.push_back(finished_of("mon_0"));

  ctx.offload_staging.reset();
  const std::string timed =
      call(monitor, json{{"command", "true"}, {"description", "t"}, {"persistent", false}, {"timeout_ms", 1500}});
  EXPECT_EQ(timed, "ok: Started monitor `mon_1` (t; auto-stops after 1s). Event batches will arrive as self-prompts. "
                   "No transcript file (no offload store wired). Stop with TaskStop(task_id=\"mon_1\").");
  finished.push_back(finished_of("mon_1"));
  for (auto& f : finished) run_until([&] { return f.is_cancelled(); });

  // A start that fails leaves no entry and no capture file; it takes the id it was given.
  ctx.offload_staging = staging;
  ctx.working_directory = root / "missing";
  const std::string failed = call(monitor, json{{"command", "true"}, {"description", "f"}, {"persistent", true}});
  EXPECT_TRUE(failed.starts_with("failed: could not start shell `")) << failed;
  EXPECT_EQ(registry->take_for_stop("mon_2", "alice"), std::nullopt);
  EXPECT_EQ(staged_files(), 1u);

  // The 17th running monitor of the session is refused, and leaves no capture file either.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(registry->register_monitor("alice", "held", std::nullopt));
  EXPECT_EQ(call(monitor, json{{"command", "true"}, {"description", "x"}, {"persistent", true}}),
            "failed: this session already has 16 monitors; stop one with TaskStop first");
  EXPECT_EQ(staged_files(), 1u);
}

TEST_F(MonitorTest, ThreeLinesAndAnExitGiveOneClosingNotice) {
  const std::string id = start_command(tool(), "printf 'one\\ntwo\\nthree\\n'", "three lines");
  async::CancellationToken finished = finished_of(id);
  run_until([&] { return finished.is_cancelled(); });
  EXPECT_EQ(sink->seen(), std::vector<std::string>{"[monitor " + id + " " + kDash + " three lines] exited with code 0. " +
                                                   kDash + " Full transcript: " + only_capture().string() +
                                                   "\none\ntwo\nthree"});
}

TEST_F(MonitorTest, TicksBatchTheLinesBetweenThemAndStderrStaysInTheCapture) {
  const fs::path f1 = fifo("f1");
  const fs::path f2 = fifo("f2");
  const fs::path f3 = fifo("f3");
  const std::string id = start_command(
      tool(), "printf 'x\\ny\\n'; read _ < f1; echo e1 >&2; read _ < f2; printf 'z\\r\\n'; read _ < f3; printf 'last'",
      "batches");
  async::CancellationToken finished = finished_of(id);
  const fs::path capture = only_capture();
  run_until([&] { return slurp(capture) == "x\ny\n"; });
  clock->advance(monitor::kTickPeriod);
  run_until([&] { return sink->seen().size() == 1; });
  EXPECT_EQ(sink->seen().at(0), "[monitor " + id + " " + kDash + " batches]\nx\ny");

  release(f1);
  run_until([&] { return slurp(capture) == "x\ny\ne1\n"; });
  release(f2);
  run_until([&] { return slurp(capture) == "x\ny\ne1\nz\r\n"; });
  release(f3);
  run_until([&] { return finished.is_cancelled(); });
  EXPECT_EQ(slurp(capture), "x\ny\ne1\nz\r\nlast");
  ASSERT_EQ(sink->seen().size(), 2u);
  // The line without a line feed is the last event; the error line never is one.
  EXPECT_EQ(sink->seen().at(1), "[monitor " + id + " " + kDash + " batches] exited with code 0. " + kDash +
                                    " Full transcript: " + capture.string() + "\nz\nlast");
}

TEST_F(MonitorTest, TheTimeOutKillsTheTree) {
  const std::string id = start_command(tool(), marked_sleeper() + "; sleep 1000", "slow", 1500);
  async::CancellationToken finished = finished_of(id);
  run_until([&] { return slurp(only_capture()) == "started\n"; });
  ASSERT_TRUE(process_probe::marker_alive(marker));
  clock->advance(std::chrono::milliseconds(1500));
  run_until([&] { return finished.is_cancelled(); });
  EXPECT_FALSE(process_probe::marker_alive(marker));
  EXPECT_EQ(sink->seen(), std::vector<std::string>{"[monitor " + id + " " + kDash + " slow] timed out after 1s and was "
                                                   "killed. " + kDash + " Full transcript: " + only_capture().string() +
                                                   "\nstarted"});
}

TEST_F(MonitorTest, AFloodIsStoppedAtTheNextTick) {
  // Batches are refused for now; the closing notice is taken.
  sink->answer = [](const std::string& text) -> SelfPromptResult {
    if (text.find("] was auto-stopped") != std::string::npos) return {};
    return std::unexpected(SelfPromptRefusal{"session s is shutting down; its ingress is closed"});
  };
  const fs::path f1 = fifo("f1");
  const std::string id = start_command(tool(), marker + "=1 bash -c 'seq 1 10000; read _ < f1'", "flood");
  async::CancellationToken finished = finished_of(id);
  std::string all;
  for (int i = 1; i <= 10000; ++i) all += std::to_string(i) + "\n";
  run_until([&] { return slurp(only_capture()) == all; });
  clock->advance(monitor::kTickPeriod);
  run_until([&] { return finished.is_cancelled(); });
  EXPECT_FALSE(process_probe::marker_alive(marker));

  const std::vector<std::string> seen = sink->seen();
  ASSERT_FALSE(seen.empty());
  std::string expected = "[monitor " + id + " " + kDash +
                         " flood] was auto-stopped: it flooded (8000 lines dropped after the event queue filled). "
                         "Restart it with a tighter filter " + kDash +
                         " pipe through `grep --line-buffered` for exactly the lines you would act on. (8000 lines "
                         "were dropped as events outran delivery) " + kDash + " Full transcript: " +
                         only_capture().string();
  for (int i = 8001; i <= 8100; ++i) expected += "\n" + std::to_string(i);
  expected += "\n(+1900 more undelivered lines " + kDash + " see the transcript file)";
  EXPECT_EQ(seen.back(), expected);
}

TEST_F(MonitorTest, ALostSessionEndsTheWatchSilentlyAndKillsTheTree) {
  sink->answer = [](const std::string&) -> SelfPromptResult { return std::unexpected(SelfPromptRefusal{}); };
  const std::string id = start_command(tool(), marked_sleeper() + "; sleep 1000", "lost");
  async::CancellationToken finished = finished_of(id);
  run_until([&] { return slurp(only_capture()) == "started\n"; });
  clock->advance(monitor::kTickPeriod);
  run_until([&] { return finished.is_cancelled(); });
  EXPECT_FALSE(process_probe::marker_alive(marker));
  // The one batch that found the session gone; no notice after it.
  EXPECT_EQ(sink->seen(), std::vector<std::string>{"[monitor " + id + " " + kDash + " lost]\nstarted"});
}

TEST_F(MonitorTest, TaskStopKillsTheTreeAndAnswersAfterTheWatchEnded) {
  const Monitor monitor = tool();
  const std::string id = start_command(monitor, marked_sleeper() + "; sleep 1000", "stopped");
  run_until([&] { return slurp(only_capture()) == "started\n"; });
  TaskStop stop(nullptr, TaskStop::MonitorAccess{"alice", registry});
  std::optional<core::ToolResult> out;
  const json args{{"task_id", id}};
  start(io, [&]() -> asio::awaitable<void> { out = co_await stop.call(args, ctx, async::CancellationToken()); });
  run_until([&] { return out.has_value(); });
  // The tree is gone by the time the stop answers.
  EXPECT_FALSE(process_probe::marker_alive(marker));
  ASSERT_TRUE(*out);
  EXPECT_EQ(std::get<core::ToolBody::Inline>((*out)->body.value).text,
            "Stopped monitor `" + id + "` (stopped) after 0s. Full transcript: " + only_capture().string());
  for (const auto& text : sink->seen()) EXPECT_EQ(text.find("stopped] "), std::string::npos) << "no notice: " << text;
}

TEST_F(MonitorTest, ADescendantHoldingThePipesKeepsTheWatchReading) {
  const fs::path f1 = fifo("f1");
  const std::string id =
      start_command(tool(), "bash -c 'read _ < f1; echo from-descendant' & echo $$", "descendant");
  async::CancellationToken finished = finished_of(id);
  const fs::path capture = only_capture();
  run_until([&] { return slurp(capture).ends_with("\n"); });
  // The command itself has exited; its descendant still holds standard output.
  process_probe::await_end(static_cast<pid_t>(std::stol(slurp(capture))));
  io.restart();
  io.poll();
  EXPECT_FALSE(finished.is_cancelled());
  EXPECT_TRUE(sink->seen().empty());
  release(f1);
  run_until([&] { return finished.is_cancelled(); });
  ASSERT_EQ(sink->seen().size(), 1u);
  EXPECT_TRUE(sink->seen().at(0).ends_with("\nfrom-descendant")) << sink->seen().at(0);
  EXPECT_NE(sink->seen().at(0).find("] exited with code 0. "), std::string::npos);
}

// --- WebSocket sources --------------------------------------------------------------------------------------

TEST_F(MonitorTest, SocketMessagesBecomeEventsAndTheCloseEndsTheWatch) {
  const std::string whole(4096, 'a');
  const std::string cut = std::string(4094, 'b') + "\xE2\x82\xAC";  // 4,097 bytes, the last three one character
  // The frames follow once the watch has taken its first tick.
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  WebSocketPeer peer([&](WsPeerConnection& c) {
    c.accept_upgrade(c.read_request());
    gone.wait();
    c.send_frame(WsPeerConnection::kText, whole);
    c.send_frame(WsPeerConnection::kText, cut.substr(0, 3000), false);
    c.send_frame(WsPeerConnection::kCont, cut.substr(3000));
    c.send_frame(WsPeerConnection::kBinary, std::string(12, '\x01'));
    c.send_frame(WsPeerConnection::kClose, std::string("\x03\xE8", 2));
    c.read_frame();
  });
  const Monitor monitor = tool();
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/feed";
  const std::string reply = call(monitor, json{{"ws", {{"url", url}, {"protocols", {"a", 1, "b"}}}},
                                               {"description", "feed"}, {"persistent", true}});
  ASSERT_TRUE(reply.starts_with("ok: Started monitor `mon_0` (feed; persistent")) << reply;
  async::CancellationToken finished = finished_of("mon_0");
  io.restart();
  io.poll();
  go.set_value();
  run_until([&] { return finished.is_cancelled(); });

  EXPECT_NE(peer.requests().at(0).find("\r\nSec-WebSocket-Protocol: a, b\r\n"), std::string::npos);
  const fs::path capture = only_capture();
  EXPECT_EQ(slurp(capture), whole + "\n" + cut + "\n[binary frame, 12 bytes]\n");
  EXPECT_EQ(sink->seen(), std::vector<std::string>{"[monitor mon_0 " + kDash + " feed] socket closed (code 1000). " +
                                                   kDash + " Full transcript: " + capture.string() + "\n" + whole +
                                                   "\n" + std::string(4094, 'b') + " \xE2\x80\xA6 [event truncated]"
                                                   "\n[binary frame, 12 bytes]"});
}

TEST_F(MonitorTest, SocketEndsAndConnectionFailures) {
  const Monitor monitor = tool();
  auto ws_args = [](const std::string& url, json protocols = nullptr) {
    json ws{{"url", url}};
    if (!protocols.is_null()) ws["protocols"] = protocols;
    return json{{"ws", ws}, {"description", "s"}, {"persistent", true}};
  };

  // The stream ends without a close frame; an empty close frame carries no code.
  for (const bool with_frame : {false, true}) {
    sink = std::make_shared<RecordingSink>();
    registry = std::make_shared<MonitorRegistry>(io.get_executor(), clock);
    registry->wire_sink(sink);
    const Monitor fresh = tool();
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    WebSocketPeer peer([&](WsPeerConnection& c) {
      c.accept_upgrade(c.read_request());
      gone.wait();
      c.send_frame(WsPeerConnection::kText, "bye");
      if (with_frame) {
        c.send_frame(WsPeerConnection::kClose, "");
        c.read_frame();
      }
      c.close();
    });
    ctx.offload_staging.reset();
    ASSERT_TRUE(call(fresh, ws_args("ws://127.0.0.1:" + std::to_string(peer.port()) + "/")).starts_with("ok: "));
    async::CancellationToken finished = finished_of("mon_0");
    io.restart();
    io.poll();
    go.set_value();
    run_until([&] { return finished.is_cancelled(); });
    EXPECT_EQ(sink->seen(), std::vector<std::string>{"[monitor mon_0 " + kDash + " s] socket closed. " + kDash +
                                                     " No transcript file (no offload store wired).\nbye"});
  }

  // A line feed in a protocol fails after the TCP connection, before the handshake.
  {
    WebSocketPeer peer([](WsPeerConnection& c) { c.read_request(); });
    EXPECT_EQ(call(monitor, ws_args("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", {"a", "b\nX: 1"})),
              "failed: invalid characters in `protocols`");
    EXPECT_TRUE(peer.requests().empty());
  }

  // A peer that never answers the handshake: the 15 s deadline, on the manual clock (moved by the peer once
  // the request is in, so the deadline is already set).
  {
    WebSocketPeer peer([&](WsPeerConnection& c) {
      c.read_request();
      clock->advance(monitor::kConnectDeadline);
      c.hold();
    });
    const std::string port = std::to_string(peer.port());
    EXPECT_EQ(call(monitor, ws_args("ws://127.0.0.1:" + port + "/")),
              "failed: connecting to `127.0.0.1:" + port + "` timed out after 15s");
  }

  // The address guard: a literal cloud-metadata address before any connection, resolved private addresses
  // (even beside a public one) after the lookup; loopback passes.
  std::vector<std::string> looked_up;
  std::vector<net::IpAddress> answer;
  MonitorOptions options;
  options.lookup = [&](const std::string& host) -> std::expected<std::vector<net::IpAddress>, std::string> {
    looked_up.push_back(host);
    if (answer.empty()) return std::unexpected(std::string("no such host"));
    return answer;
  };
  WebSocketPeer tls_peer(
      [](WsPeerConnection& c) {
        c.accept_upgrade(c.read_request());
        c.send_frame(WsPeerConnection::kClose, std::string("\x03\xE8", 2));
        c.read_frame();
      },
      WebSocketPeer::Options{.tls = true, .hosts = {"feed.test"}});
  options.ws_ca_pem = tls_peer.ca_pem();
  const Monitor guarded = tool(options);
  const std::string port = std::to_string(tls_peer.port());
  const std::string metadata = fmt::format("{}.{}.{}.{}", 169, 254, 169, 254);  // the cloud metadata address
  EXPECT_EQ(call(guarded, ws_args("ws://" + metadata + "/")),
            "failed: egress to `" + metadata + "` (" + metadata +
                ") is blocked: the SSRF guard refuses non-public addresses (loopback is reachable; private/LAN, "
                "link-local, and cloud-metadata ranges are not)");
  EXPECT_TRUE(looked_up.empty());
  EXPECT_EQ(call(guarded, ws_args("wss://feed.test:" + port + "/")), "failed: could not resolve `feed.test`: no such host");
  answer = {*net::IpAddress::parse("8.8.8.8"), *net::IpAddress::parse("10.0.0.5")};
  EXPECT_EQ(call(guarded, ws_args("wss://feed.test:" + port + "/")),
            "failed: SSRF guard: host `feed.test` resolves to non-public address 10.0.0.5 " + kDash + " refused");
  answer = {*net::IpAddress::parse("127.0.0.1")};
  const std::string reply = call(guarded, ws_args("wss://feed.test:" + port + "/"));
  ASSERT_TRUE(reply.starts_with("ok: Started monitor `")) << reply;
  EXPECT_EQ(looked_up, (std::vector<std::string>{"feed.test", "feed.test", "feed.test"}));
  // The certificate is checked against the name: another name on the same address is refused.
  answer = {*net::IpAddress::parse("127.0.0.1")};
  const std::string other = call(guarded, ws_args("wss://other.test:" + port + "/"));
  EXPECT_TRUE(other.starts_with("failed: websocket handshake with `other.test` failed: TLS: ")) << other;
}

TEST(MonitorEvents, TextEventsAreCutOnACharacterBoundary) {
  EXPECT_EQ(monitor::text_event(std::string(4096, 'a'), false), std::string(4096, 'a'));
  EXPECT_EQ(monitor::text_event(std::string(4097, 'a'), false), std::string(4096, 'a') + " \xE2\x80\xA6 [event truncated]");
  EXPECT_EQ(monitor::text_event(std::string(4094, 'b') + "\xE2\x82\xAC", false),
            std::string(4094, 'b') + " \xE2\x80\xA6 [event truncated]");
  // Only the first bytes of a long message are kept: the cut is made on them.
  EXPECT_EQ(monitor::text_event(std::string(10, 'c'), true), std::string(10, 'c') + " \xE2\x80\xA6 [event truncated]");
}

// --- the closing notice -------------------------------------------------------------------------------------

TEST_F(MonitorTest, TheClosingNoticeIsRetriedEvery30sForHalfAnHourThenDropped) {
  sink->answer = [](const std::string&) -> SelfPromptResult {
    return std::unexpected(SelfPromptRefusal{"session alice is frozen awaiting an operator ruling"});
  };
  log::set_filter("corvane_tools::monitor=trace");
  log::Capture logs;
  MonitorFeed feed("mon_7", CompactString("alice"), "notice", std::nullopt);
  feed.push_event("pending one");
  bool done = false;
  start(io, [&]() -> asio::awaitable<void> {
    auto notice = feed.deliver_final_notice(registry, "exited with code 3.");
    co_await std::move(notice);
    done = true;
  });
  corvane_async_testkit::settle(io);
  EXPECT_TRUE(feed.pending.empty());
  for (int step = 1; step <= 60; ++step) {
    EXPECT_FALSE(done);
    clock->advance(kNoticeRetry);
    corvane_async_testkit::settle(io);
  }
  EXPECT_TRUE(done);
  const std::vector<std::string> seen = sink->seen();
  ASSERT_EQ(seen.size(), 61u) << "at 0 s, every 30 s, and at 1,800 s";
  EXPECT_EQ(seen.front(), "[monitor mon_7 " + kDash + " notice] exited with code 3. " + kDash +
                              " No transcript file (no offload store wired).\npending one");
  EXPECT_EQ(logs.count("corvane_tools::monitor", "dropping a monitor's final notice: session unavailable for 30m"), 1u);
  log::init_from_env();

  // A sink that is gone, or none wired, gives up at once and silently.
  auto gone = std::make_shared<MonitorRegistry>(io.get_executor(), clock);
  {
    auto short_lived = std::make_shared<RecordingSink>();
    gone->wire_sink(short_lived);
  }
  for (const auto& r : {gone, std::make_shared<MonitorRegistry>(io.get_executor(), clock)}) {
    MonitorFeed quiet("mon_8", CompactString("alice"), "quiet", std::nullopt);
    quiet.push_event("x");
    bool ended = false;
    start(io, [&]() -> asio::awaitable<void> {
      auto notice = quiet.deliver_final_notice(r, "exited with code 0.");
      co_await std::move(notice);
      ended = true;
    });
    corvane_async_testkit::settle(io);
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(logs.count("corvane_tools::monitor", "dropping a monitor's final notice: session unavailable for 30m"), 1u);
}

}  // namespace
}  // namespace corvane::tools::monitor_test
