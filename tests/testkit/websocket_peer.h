#pragma once
// A WebSocket server inside the test process, on 127.0.0.1, played by a script: each accepted
// connection runs the script on a thread of its own with blocking reads and writes, so a test can send
// exactly the frames it wants (fragmented, control frames between fragments, a close with or without a
// code), stay silent, or drop the TCP connection. With `tls` it speaks TLS with a certificate from a
// throw-away CA (ca_pem()) for `hosts`.
//
//   testkit::WebSocketPeer peer([](testkit::WsPeerConnection& c) {
//     c.accept_upgrade(c.read_request());
//     c.send_frame(testkit::WsPeerConnection::kText, "hello");
//     c.send_frame(testkit::WsPeerConnection::kClose, std::string("\x03\xE8", 2));   // 1000
//   });
//   ... ws://127.0.0.1:<peer.port()>/ ...
//
// Destroying the peer wakes every script that holds or reads, closes every connection and joins them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

struct PeerFrame {
  bool fin = true;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

class WsPeerConnection {
 public:
  static constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

  // The client's opening request head, through its blank line; empty when the client went away first.
  std::string read_request();
  // "101 Switching Protocols" with the Sec-WebSocket-Accept that matches the request's key.
  void accept_upgrade(const std::string& request, std::optional<std::string> protocol = std::nullopt);
  void send_raw(std::string_view bytes);
  // One unmasked server frame.
  void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  // The client's next frame; none once the client has gone.
  std::optional<PeerFrame> read_frame();
  // Blocks until the peer is destroyed: a server that never answers.
  void hold();
  // Ends the TCP connection at once.
  void close();

  struct Impl;
  explicit WsPeerConnection(Impl* impl) : impl_(impl) {}

 private:
  bool read_exact(char* out, std::size_t n);
  Impl* impl_;
};

class WebSocketPeer {
 public:
  struct Options {
    bool tls = false;
    std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  };
  using Script = std::function<void(WsPeerConnection&)>;

  explicit WebSocketPeer(Script script);
  WebSocketPeer(Script script, Options options);
  ~WebSocketPeer();
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;

  int port() const;
  // Empty without TLS.
  const std::string& ca_pem() const;
  // The request heads read so far, in arrival order.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  std::size_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testkit
