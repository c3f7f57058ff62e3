#pragma once
// The anchors of the shell benchmarks: a command run by bash, plainly (posix_spawn, no containment).
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "tools/shell_discovery.h"

extern char** environ;

namespace corvane::bench_shell {

// `bash -c <command>` to its end; true when it exited with 0.
inline bool spawn_bash(const std::string& command) {
  const std::string bash = tools::shell_discovery::bash_path().string();
  std::string a0 = bash, a1 = "-c", a2 = command;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::bench_shell
