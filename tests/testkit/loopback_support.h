#pragma once
// Driving loopback listeners from a test thread without timers: the io_context runs on the test
// thread until nothing is ready any more, and the peer is a plain blocking socket whose replies are
// read only once the context is drained (loopback data and FINs are in the kernel by then).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testkit {

// Runs every handler that is ready, until three polls in a row find nothing to do.
inline void drain(asio::io_context& io) {
  for (int idle = 0; idle < 3;) {
    io.restart();
    idle = io.poll() == 0 ? idle + 1 : 0;
  }
}

// A listener on 127.0.0.1 at a port of the system's choosing.
inline asio::ip::tcp::acceptor loopback_listener(asio::io_context& io, std::uint16_t port = 0) {
  return asio::ip::tcp::acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), port});
}

// The browser's side of a connection.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything that has arrived so far, without waiting; `closed()` tells whether the end came too.
  std::string take() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) closed_ = true;
      break;
    }
    received_ += out;
    return out;
  }
  // Blocks until the peer closes; for tests whose server runs on another thread.
  std::string read_to_end() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    closed_ = true;
    return received_;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace corvane::testkit
