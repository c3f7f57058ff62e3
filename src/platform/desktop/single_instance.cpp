#include "platform/desktop/single_instance.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::platform::desktop {

namespace {

constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kAck = "ok\n";

std::string errno_text(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / "socket").string();
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("single-instance socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("create " + folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("inspect " + folder.string()));
  // Someone else's folder (or a link to one) could hold a socket that impersonates us.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected("single-instance folder " + folder.string() + " is not a private folder of this user");
  }
  return {};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one short line; a peer that sends nothing is cut off by the socket's receive time-out.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void set_receive_timeout(int fd) {
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::filesystem::path SingleInstance::default_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::filesystem::path(runtime) / std::string(identifier);
  return std::filesystem::temp_directory_path() / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::filesystem::path& folder) {
  if (auto ok = private_folder(folder); !ok) return std::unexpected(ok.error());
  SingleInstance si;
  si.folder_ = folder;
  si.lock_fd_ = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si.lock_fd_ < 0) return std::unexpected(errno_text("open single-instance lock"));
  if (::flock(si.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("lock single-instance lock"));
    si.role_ = Role::Secondary;
    return si;
  }
  si.role_ = Role::Primary;
  auto addr = socket_address(folder);
  if (!addr) return std::unexpected(addr.error());
  // The lock is ours, so a socket file left here belongs to a copy that is gone.
  ::unlink(addr->sun_path);
  si.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (si.listen_fd_ < 0) return std::unexpected(errno_text("create single-instance socket"));
  if (::bind(si.listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(errno_text("bind single-instance socket"));
  }
  if (::listen(si.listen_fd_, 8) != 0) return std::unexpected(errno_text("listen on single-instance socket"));
  return si;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_), folder_(std::move(o.folder_)), lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_) {
  o.lock_fd_ = o.listen_fd_ = -1;
}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    close_all();
    role_ = o.role_;
    folder_ = std::move(o.folder_);
    lock_fd_ = o.lock_fd_;
    listen_fd_ = o.listen_fd_;
    o.lock_fd_ = o.listen_fd_ = -1;
  }
  return *this;
}

SingleInstance::~SingleInstance() { close_all(); }

void SingleInstance::close_all() {
  if (listen_fd_ >= 0) {
    if (auto addr = socket_address(folder_)) ::unlink(addr->sun_path);
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = listen_fd_ = -1;
}

bool SingleInstance::send_activate() const {
  auto addr = socket_address(folder_);
  if (!addr) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      set_receive_timeout(fd);
      bool ok = write_all(fd, kActivate) && read_line(fd) == kAck;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // The holder may have taken the lock and not yet bound its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool SingleInstance::accept_one() const {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
  bool activate = false;
  if (same_user) {
    set_receive_timeout(fd);
    activate = read_line(fd) == kActivate;
    if (activate) write_all(fd, kAck);
  }
  ::close(fd);
  return activate;
}

}  // namespace corvane::platform::desktop
