// The shell tools through their calls, with a real bash in temporary folders: the result texts, spills,
// arguments, time-outs and cancellations, and what is left running afterwards.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/uuid.h"
#include "process_probe.h"
#include "testkit/temp_dir.h"
#include "tools/bash.h"
#include "tools/powershell.h"
#include "tools/shell_args.h"
#include "tools/shell_discovery.h"

namespace corvane::tools::shell_tools_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;
using nlohmann::json;

struct Outcome {
  core::ToolResult result;
  // "ok: <text>", "failed: <text>" or "error: <message>"; a spilled body shows as "file <size>".
  std::string shown() const {
    if (!result) return "error: " + result.error().message();
    std::string body;
    if (auto* t = std::get_if<core::ToolBody::Inline>(&result->body.value)) body = t->text;
    else body = "file " + std::to_string(std::get<core::ToolBody::Spilled>(result->body.value).size_bytes);
    return (result->is_failure() ? "failed: " : "ok: ") + body;
  }
};

using process_probe::await_end;
using process_probe::marker_alive;

class ShellToolsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"shell-tools"};
  fs::path root = fs::canonical(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  core::ToolContext ctx;
  async::CancellationToken cancel;

  void SetUp() override {
    fs::create_directories(root / "ws" / "sub");
    ctx.working_directory = root / "ws";
    ctx.workspace_root = root / "ws";
  }
  // Calls the hook with each live chunk.
  void on_output(std::function<void(std::string_view)> fn) {
    ctx.output_hook = std::make_shared<const core::OutputHook>(std::move(fn));
  }

  Outcome call(const Tool& tool, json args) {
    asio::io_context io;
    std::optional<core::ToolResult> out;
    start(io, [&]() -> asio::awaitable<void> { out = co_await tool.call(std::move(args), ctx, cancel); });
    io.run();
    return Outcome{std::move(*out)};
  }
  Outcome bash(json args) { return call(Bash(nullptr, clock), std::move(args)); }
  Outcome run(std::string command) { return bash(json{{"command", command}}); }
};

TEST_F(ShellToolsTest, OutputTexts) {
  struct Case {
    std::string command, want, failure;
  };
  const std::vector<Case> cases = {
      {"echo hi", "ok: hi\n", ""},
      {"true", "ok: (command produced no output)", ""},
      {"exit 3", "failed: \n\n[command exited with status 3]", "command exited with status 3"},
      {"printf a; printf b >&2", "ok: a\n[stderr]\nb", ""},
      {"printf 'a\\n'; printf b >&2", "ok: a\n[stderr]\nb", ""},
      {"printf b >&2", "ok: [stderr]\nb", ""},
      {"printf ' \\n\\t\\n' >&2", "ok: (command produced no output)", ""},
      {"printf 'x\\n'; printf ' \\n' >&2; exit 1", "failed: x\n\n\n[command exited with status 1]",
       "command exited with status 1"},
      {"printf '\\xff'", "ok: \xEF\xBF\xBD", ""},
      {"kill -9 $$", "failed: \n\n[command exited with status 137]", "command exited with status 137"},
      {"pwd", "ok: " + (root / "ws").string() + "\n", ""},
      {"read x; echo \"eof:$?\"", "ok: eof:1\n", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.command);
    EXPECT_EQ(o.shown(), c.want) << c.command;
    ASSERT_TRUE(o.result) << c.command;
    EXPECT_EQ(o.result->failure_reason.value_or(""), c.failure) << c.command;
    EXPECT_EQ(o.result->working_directory, std::nullopt) << c.command;
  }
}

TEST_F(ShellToolsTest, LiveOutputReachesTheHookAsItComes) {
  std::string seen;
  on_output([&](std::string_view chunk) { seen += chunk; });
  EXPECT_EQ(run("echo one; echo two >&2").shown(), "ok: one\n[stderr]\ntwo\n");
  EXPECT_TRUE(seen == "one\ntwo\n" || seen == "two\none\n") << seen;
}

TEST_F(ShellToolsTest, SpillsPastTheInlineLimit) {
  ctx.offload_staging = root / "staging";
  const auto bytes = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a"; };

  const Outcome at_limit = run(bytes(INLINE_CAPTURE_LIMIT));
  EXPECT_TRUE(at_limit.shown() == "ok: " + std::string(INLINE_CAPTURE_LIMIT, 'a'));

  const Outcome past = run(bytes(INLINE_CAPTURE_LIMIT + 1));
  ASSERT_TRUE(past.result);
  auto* file = std::get_if<core::ToolBody::Spilled>(&past.result->body.value);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size_bytes, INLINE_CAPTURE_LIMIT + 1);
  EXPECT_EQ(file->path.parent_path(), root / "staging");
  EXPECT_TRUE(testkit::read_file(file->path) == std::string(INLINE_CAPTURE_LIMIT + 1, 'a'));

  // Both streams spilled: one file, stdout, the marker, stderr, the trailer; no stderr file is left.
  const Outcome both = run(bytes(60000) + "; " + bytes(60000) + " >&2; exit 2");
  ASSERT_TRUE(both.result);
  file = std::get_if<core::ToolBody::Spilled>(&both.result->body.value);
  ASSERT_NE(file, nullptr);
  const std::string trailer = "\n\n[command exited with status 2]";
  // Standard output does not end with a line feed, so the marker opens a line of its own.
  EXPECT_TRUE(testkit::read_file(file->path) ==
              std::string(60000, 'a') + "\n[stderr]\n" + std::string(60000, 'a') + trailer);
  EXPECT_EQ(file->size_bytes, 120000 + 10 + trailer.size());
  EXPECT_EQ(both.result->failure_reason, "command exited with status 2");

  // Only stderr spilled: a new file holding stdout first.
  const Outcome err_only = run("printf out; " + bytes(60000) + " >&2");
  file = std::get_if<core::ToolBody::Spilled>(&err_only.result->body.value);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(testkit::read_file(file->path) == "out\n[stderr]\n" + std::string(60000, 'a'));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(root / "staging")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);  // one per spilled call

  // No staging folder: several megabytes stay inline.
  ctx.offload_staging.reset();
  EXPECT_TRUE(run(bytes(5'000'000)).shown() == "ok: " + std::string(5'000'000, 'a'));

  // A staging folder that cannot be made: what was kept stays, the rest is counted.
  testkit::write_file(root / "blocker", "x");
  ctx.offload_staging = root / "blocker" / "staging";
  const Outcome lost = run(bytes(60000));
  const std::string text = lost.shown();
  const auto note = text.find("\n\n[capture incomplete: ");
  ASSERT_NE(note, std::string::npos) << text.substr(0, 100);
  const std::size_t kept = note - 4;
  EXPECT_LE(kept, INLINE_CAPTURE_LIMIT);
  EXPECT_EQ(text.substr(note), "\n\n[capture incomplete: " + std::to_string(60000 - kept) +
                                   " bytes of stdout and 0 bytes of stderr could not be persisted (spill failure)]");
  EXPECT_TRUE(text.substr(4, kept) == std::string(kept, 'a'));
}

TEST(ShellArgs, ArgumentTable) {
  testkit::TempDir dir{"shell-args"};
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "ws" / "sub");
  testkit::write_file(root / "ws" / "sub" / "file.txt", "x");
  core::ToolContext ctx;
  ctx.working_directory = root / "ws";
  ctx.workspace_root = root / "ws";

  struct Case {
    json args;
    std::string want;  // "<wd> <explicit wd> <ms> <bg>" or the early answer
  };
  const std::string ws = (root / "ws").string(), sub = (root / "ws" / "sub").string();
  const std::string bad_timeout = "error: invalid arguments for `Bash`: `timeout` must be a whole number of milliseconds "
                                  "from 1 to 600000";
  const std::vector<Case> cases = {
      {{{"command", "ls"}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"timeout", 0}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"timeout", -5}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"timeout", 900000}}, ws + " - 600000 fg"},
      {{{"command", "ls"}, {"timeout", 1500.0}}, ws + " - 1500 fg"},
      {{{"command", "ls"}, {"timeout", -1e300}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"timeout", 1e300}}, ws + " - 600000 fg"},
      {{{"command", "ls"}, {"timeout", nullptr}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"timeout", 1500.5}}, bad_timeout},
      {{{"command", "ls"}, {"timeout", "5000"}}, bad_timeout},
      {{{"command", "ls"}, {"timeout", true}}, bad_timeout},
      {{{"command", "ls"}, {"run_in_background", "yes"}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"run_in_background", true}}, ws + " - 120000 bg"},
      {{{"command", "ls"}, {"cwd", ""}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"cwd", 42}}, ws + " - 120000 fg"},
      {{{"command", "ls"}, {"cwd", " sub "}}, sub + " " + sub + " 120000 fg"},
      {{{"command", "ls"}, {"cwd", " sub "}, {"run_in_background", true}}, sub + " - 120000 bg"},
      {{{"command", "ls"}, {"cwd", "sub/file.txt"}}, "failed: cwd sub/file.txt is not a directory"},
      {{{"command", "ls"}, {"cwd", "nope"}}, "failed: no such file or directory: `nope`"},
      {{{"command", "ls"}, {"cwd", "../.."}}, "failed: path `../..` resolves outside the workspace root `" + ws + "`"},
      // The first failure in order: command, cwd, timeout.
      {{{"command", "   "}, {"timeout", 1.5}}, "error: invalid arguments for `Bash`: `command` is empty"},
      {{{"command", "ls"}, {"cwd", "nope"}, {"timeout", 1.5}}, "failed: no such file or directory: `nope`"},
      {{{"command", 7}}, "error: invalid arguments for `Bash`: missing required string `command`"},
      {json::array(), "error: invalid arguments for `Bash`: missing required string `command`"},
  };
  for (const auto& c : cases) {
    auto parsed = shell_args::parse("Bash", c.args, ctx);
    std::string got;
    if (parsed) {
      got = parsed->working_directory.string() + " " +
            (parsed->explicit_working_directory ? parsed->explicit_working_directory->string() : "-") + " " +
            std::to_string(parsed->timeout_ms) + (parsed->run_in_background ? " bg" : " fg");
    } else {
      got = Outcome{parsed.error()}.shown();
    }
    EXPECT_EQ(got, c.want) << c.args.dump();
  }
  auto kept = shell_args::parse("Bash", json{{"command", "  ls  "}}, ctx);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->command, "  ls  ");
}

TEST_F(ShellToolsTest, ForegroundCwdMovesTheSessionEvenOnFailureAndTimeOut) {
  const Outcome failed = bash(json{{"command", "pwd; exit 4"}, {"cwd", "sub"}});
  EXPECT_EQ(failed.shown(), "failed: " + (root / "ws" / "sub").string() + "\n\n\n[command exited with status 4]");
  EXPECT_EQ(failed.result->working_directory, root / "ws" / "sub");

  on_output([&](std::string_view) { clock->advance(std::chrono::milliseconds(1500)); });
  const Outcome timed_out = bash(json{{"command", "echo ready; sleep 300"}, {"cwd", "sub"}, {"timeout", 1500}});
  EXPECT_EQ(timed_out.result->working_directory, root / "ws" / "sub");
  EXPECT_EQ(timed_out.result->failure_reason, "timed out after 1s");

  const Outcome background = bash(json{{"command", "true"}, {"cwd", "sub"}, {"run_in_background", true}});
  EXPECT_EQ(background.result->working_directory, std::nullopt);
}

TEST_F(ShellToolsTest, GateSubjects) {
  const std::string long_line(121, 'x');
  struct Case {
    json args;
    std::string summary;
    bool shell;
  };
  const std::vector<Case> cases = {
      {{{"command", "ls -la\nrm x"}}, "run: ls -la", true},
      {{{"command", long_line + "\nnext"}}, "run: " + std::string(120, 'x') + "\xE2\x80\xA6", true},
      {{{"command", "\nGet-Date"}}, "", true},
      {{{"command", 42}}, "", false},
  };
  for (const auto& c : cases) {
    for (bool ps : {false, true}) {
      const auto subject = ps ? powershell::gate_subject(c.args) : bash::gate_subject(c.args);
      auto* d = std::get_if<core::GateSubject::Described>(&subject.value);
      ASSERT_NE(d, nullptr);
      const std::string fallback = ps ? "run a PowerShell script" : "run a shell command";
      EXPECT_EQ(d->summary, c.summary.empty() ? fallback : c.summary) << c.args.dump();
      ASSERT_EQ(d->shell.has_value(), c.shell) << c.args.dump();
      if (c.shell) {
        EXPECT_EQ(d->shell->command, c.args["command"].get<std::string>());
        EXPECT_EQ(d->shell->kind, ps ? core::ShellKind::PowerShell : core::ShellKind::Bash);
      }
    }
  }
}

TEST_F(ShellToolsTest, TimeOutAndCancelEndTheWholeTree) {
  const std::string marker = "CORVANE_T6_MARK=" + ids::new_uuid_v4().to_string();
  // Descendants that leave the group, re-parent, ignore SIGTERM or hold the output pipe.
  const std::string tree = "export " + marker + "; setsid sleep 300 & (sleep 300 &); nohup sleep 300 >/dev/null 2>&1 & "
                           "sh -c 'trap \"\" TERM; sleep 300' & echo ready; sleep 300";
  struct Case {
    std::string name;
    bool cancel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"time-out", false, "failed: ready\n\n\n[timed out after 1s \xE2\x80\x94 process killed]"},
      {"cancel", true, "error: tool `Bash` cancelled before completion"},
  };
  for (const auto& c : cases) {
    cancel = async::CancellationToken();
    on_output([&](std::string_view) {
      if (c.cancel) cancel.cancel();
      else clock->advance(std::chrono::milliseconds(1500));
    });
    EXPECT_EQ(bash(json{{"command", tree}, {"timeout", 1500}}).shown(), c.want) << c.name;
    EXPECT_FALSE(marker_alive(marker)) << c.name;
  }
  cancel = async::CancellationToken();

  // The command exits at once, but a process it left holds standard output: the call ends at the time-out.
  on_output([&](std::string_view) { clock->advance(std::chrono::milliseconds(2500)); });
  EXPECT_EQ(bash(json{{"command", "export " + marker + "; sleep 300 & echo started"}, {"timeout", 2500}}).shown(),
            "failed: started\n\n\n[timed out after 2s \xE2\x80\x94 process killed]");
  EXPECT_FALSE(marker_alive(marker));

  // A token cancelled before the call starts nothing.
  cancel.cancel();
  EXPECT_EQ(run("touch started").shown(), "error: tool `Bash` cancelled before completion");
  EXPECT_FALSE(fs::exists(root / "ws" / "started"));
}

// A command that ends by itself leaves what it started with its pipes closed running, as a released
// child does; a contained child (TerminateTreeOnDrop) ends it all when dropped unless released first.
TEST_F(ShellToolsTest, ContainedChildrenEndWithTheirHandleUnlessReleased) {
  ::setenv("BRISKLODE_SUPABASE_KEY", "not-for-children", 1);
  // `ls` lists its own descriptors: what the shell passes on, and the folder it reads (3). The shell's own
  // at that moment are no measure: in a pipeline it holds a pipe end until it has started the second command.
  const char* script =
      "sleep 300 >/dev/null 2>&1 & echo $!; ls /proc/self/fd | tr '\\n' ' '; echo; "
      "echo ${BRISKLODE_SUPABASE_KEY-unset}; exec sleep 301";
  auto read_lines = [](int fd, std::size_t n) {
    std::vector<std::string> lines(1);
    char ch;
    while (lines.size() <= n && ::read(fd, &ch, 1) == 1) {
      if (ch == '\n') lines.emplace_back();
      else lines.back().push_back(ch);
    }
    lines.pop_back();
    return lines;
  };
  for (bool release : {false, true}) {
    auto child = spawn_bash_child(script, root / "ws");
    ASSERT_TRUE(child) << child.error().message();
    Fd out = (*child)->take_stdout();
    const auto lines = read_lines(out.get(), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "0 1 2 3 ");
    EXPECT_EQ(lines[2], "unset");
    const pid_t grandchild = std::stoi(lines[0]);
    if (release) {
      auto* wrapper = dynamic_cast<TerminateTreeOnDrop*>(child->get());
      ASSERT_NE(wrapper, nullptr);
      std::unique_ptr<ChildHandle> inner = std::move(*wrapper).into_inner();
      child->reset();
      inner.reset();
    } else {
      child->reset();
    }
    // The direct child ends either way: it alone holds the pipe, whose end therefore means its own.
    char ch;
    while (::read(out.get(), &ch, 1) > 0) {
    }
    if (release) {
      EXPECT_EQ(::kill(grandchild, 0), 0) << "a released child's descendants live on";
      ::kill(grandchild, SIGKILL);
    } else {
      // Ends with the tree; were it left running, this wait would hold the test until CTest's time-out.
      await_end(grandchild);
    }
  }
  ::unsetenv("BRISKLODE_SUPABASE_KEY");
}

TEST_F(ShellToolsTest, StartFailureNamesTheInterpreterAndTheHint) {
  ShellRunRequest req;
  req.prepared = PreparedCommand{"/nonexistent/corvane/bash", {"-c"}, "true", root / "ws"};
  req.tool_name = "Bash";
  req.missing_hint = &bash_missing_hint;
  req.context = ctx;
  asio::io_context io;
  std::optional<core::ToolResult> out;
  start(io, [&]() -> asio::awaitable<void> { out = co_await run_shell_command(req); });
  io.run();
  EXPECT_EQ(Outcome{std::move(*out)}.shown(),
            "failed: could not start shell `/nonexistent/corvane/bash`: No such file or directory \xE2\x80\x94 install bash");
  EXPECT_EQ(bash_missing_hint(std::make_error_code(std::errc::permission_denied)), "");
}

TEST_F(ShellToolsTest, PowerShellWhenItIsMissingAndWhenItRuns) {
  const bool installed = shell_discovery::find_on_path("pwsh").has_value() ||
                         fs::exists("/opt/microsoft/powershell/7/pwsh");
  const PowerShell tool(nullptr, clock);
  if (!installed) {
    EXPECT_EQ(call(tool, json{{"command", "Get-Date"}}).shown(),
              "failed: could not start shell `/opt/microsoft/powershell/7/pwsh`: No such file or directory \xE2\x80\x94 "
              "PowerShell 7 (`pwsh`) is not installed; install it to use this tool");
    GTEST_SKIP() << "pwsh is not installed here: its happy path is not run";
  }
  EXPECT_EQ(call(tool, json{{"command", "Write-Output \"a\\\"b\""}}).shown(), "ok: a\"b\n");
  EXPECT_EQ(call(tool, json{{"command", "exit 3"}}).shown(), "failed: \n\n[command exited with status 3]");
}

TEST(ShellDiscovery, SearchPathRules) {
  testkit::TempDir dir{"shell-discovery"};
  const fs::path root = fs::canonical(dir.path());
  auto make = [&](const std::string& rel, fs::perms mode) {
    testkit::write_file(root / rel, "#!/bin/sh\n");
    fs::permissions(root / rel, mode);
  };
  make("plain/bash", fs::perms(0644));
  fs::create_directories(root / "folder" / "bash");
  make("rel/bash", fs::perms(0755));
  make("good/bash", fs::perms(0755));
  make("later/bash", fs::perms(0755));
  fs::create_symlink(root / "good" / "bash", root / "link-bash");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "good" / "bash", root / "linked" / "bash");
  const std::string rel = fs::relative(root / "rel", fs::current_path()).string();

  struct Case {
    std::string path_var;
    std::string want;  // "" for none
  };
  const std::vector<Case> cases = {
      {(root / "plain").string() + ":" + (root / "folder").string() + ":" + (root / "good").string() + ":" +
           (root / "later").string(),
       (root / "good" / "bash").string()},
      {":" + rel + ":" + (root / "later").string(), (root / "later" / "bash").string()},
      {(root / "linked").string(), (root / "linked" / "bash").string()},
      {rel, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto found = shell_discovery::find_on_path("bash", c.path_var);
    EXPECT_EQ(found ? found->string() : "", c.want) << c.path_var;
  }
  EXPECT_EQ(shell_discovery::discover_bash(std::nullopt), "/bin/bash");
  EXPECT_EQ(shell_discovery::discover_bash(std::string_view(rel)), "/bin/bash");
  EXPECT_EQ(shell_discovery::discover_bash(std::string_view((root / "good").string())), root / "good" / "bash");
  EXPECT_EQ(shell_discovery::discover_powershell(std::string_view((root / "good").string())),
            "/opt/microsoft/powershell/7/pwsh");
  make("good/pwsh", fs::perms(0755));
  EXPECT_EQ(shell_discovery::discover_powershell(std::string_view((root / "good").string())), root / "good" / "pwsh");
  EXPECT_EQ(shell_discovery::bash_path(), shell_discovery::bash_path());
  EXPECT_TRUE(shell_discovery::bash_available());
}

TEST(ShellSchemas, SortedKeysAndExactTexts) {
  const json b = bash::input_schema();
  const json p = powershell::input_schema();
  EXPECT_TRUE(b.dump().starts_with(R"({"properties":{"command":{"description":")")) << b.dump().substr(0, 60);
  EXPECT_TRUE(b.dump().ends_with(R"("required":["command"],"type":"object"})"));
  std::vector<std::string> keys;
  for (auto& [k, v] : p["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "cwd", "run_in_background", "timeout"}));
  EXPECT_EQ(p["properties"]["timeout"]["minimum"], 1);
  EXPECT_FALSE(b["properties"]["timeout"].contains("minimum"));
  EXPECT_EQ(p["required"], json::array({"command"}));
  EXPECT_EQ(p["properties"]["command"]["description"].get<std::string>().size(), 548u);
  EXPECT_EQ(p["properties"]["cwd"]["description"].get<std::string>().size(), 330u);
  EXPECT_EQ(p["properties"]["timeout"]["description"].get<std::string>().size(), 141u);
  EXPECT_EQ(p["properties"]["run_in_background"]["description"].get<std::string>().size(), 301u);
  EXPECT_EQ(POWERSHELL_PRELUDE.size(), 113u);
  const Bash tool;
  EXPECT_EQ(tool.own_timeout(json{{"command", "x"}, {"timeout", 900000}}), std::chrono::milliseconds(600000));
  EXPECT_EQ(tool.own_timeout(json{{"command", "x"}, {"timeout", 5}, {"run_in_background", true}}), std::nullopt);
  EXPECT_EQ(tool.own_timeout(json{{"command", "x"}, {"timeout", "5"}}), std::nullopt);
}

}  // namespace
}  // namespace corvane::tools::shell_tools_test
