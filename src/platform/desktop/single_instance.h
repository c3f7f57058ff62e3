#pragma once
// One running copy per user: the first copy holds an flock on "lock" in a private folder (0700, owned by
// the user, under $XDG_RUNTIME_DIR) and listens on the AF_UNIX socket "socket" beside it. A later copy
// finds the lock taken, sends "activate" to the socket and exits. The lock dies with its holder, so the
// lock of a killed copy is simply taken over (its socket file is replaced). The listener answers only
// peers of the same uid (SO_PEERCRED) and understands only "activate".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform::desktop {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock in `folder` (created 0700 when missing; refused when it is not a folder owned by
  // this user with no group or other access). Primary: the lock is held and the socket listens.
  // Secondary: another live copy holds the lock. Errors are one line naming the step that failed.
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& folder);

  // $XDG_RUNTIME_DIR/<identifier>, or <temp>/<identifier>-<uid> when the variable is unset.
  static std::filesystem::path default_folder(std::string_view identifier);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // Primary only: the listening descriptor, readable when a copy knocks.
  int listen_fd() const { return listen_fd_; }

  // Secondary only: asks the primary to present its window. True once the primary acknowledged.
  // Retries briefly while a primary that just took the lock has not bound its socket yet.
  bool send_activate() const;

  // Primary only: accepts one pending connection; true when it came from this user and said
  // "activate" (it is acknowledged). Anything else is closed unanswered.
  bool accept_one() const;

 private:
  SingleInstance() = default;
  void close_all();

  Role role_ = Role::Secondary;
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace corvane::platform::desktop
