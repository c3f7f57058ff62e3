#pragma once
// Looking at the machine's processes from a test: whether a marked process is left, and waiting for any
// process (not only a child of ours) to end without a timer.
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::tools::process_probe {

// Whether any process of this machine still carries `marker` in its environment.
inline bool marker_alive(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(marker) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

// Blocks until `pid` has ended.
inline void await_end(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone already
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace corvane::tools::process_probe
