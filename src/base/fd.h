#pragma once
// An owned file descriptor: closed when it goes, on every path out. Move-only. Header-only, so that
// components which link nothing of base (the process runner) can use it.
#include <unistd.h>

#include <utility>

namespace corvane {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring the outcome.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports close(2)'s outcome, which can carry a deferred write error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

}  // namespace corvane
