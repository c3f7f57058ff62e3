#include "testkit/websocket_peer.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testkit/test_ca.h"

namespace corvane::testkit {

namespace {

// Independent of the client under test: the accept value computed here with OpenSSL alone.
std::string peer_accept_for(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string peer_header(const std::string& head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const std::size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
  }
  return {};
}

}  // namespace

struct WebSocketPeer::Impl {
  Script script;
  Options options;
  std::unique_ptr<TestCa> ca;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::string> requests;
  std::vector<int> open_fds;
  std::vector<std::thread> connections;
  std::size_t accepted = 0;

  void accept_loop();
  void serve(int fd);
};

struct WsPeerConnection::Impl {
  WebSocketPeer::Impl* peer = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the request head
};

void WebSocketPeer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    ++accepted;
    open_fds.push_back(fd);
    connections.emplace_back([this, fd] { serve(fd); });
  }
}

void WebSocketPeer::Impl::serve(int fd) {
  WsPeerConnection::Impl conn;
  conn.peer = this;
  conn.fd = fd;
  bool ready = true;
  if (ssl_ctx != nullptr) {
    conn.ssl = SSL_new(ssl_ctx);
    SSL_set_fd(conn.ssl, fd);
    ready = SSL_accept(conn.ssl) == 1;
  }
  if (ready) {
    WsPeerConnection c(&conn);
    script(c);
  }
  if (conn.ssl != nullptr) SSL_free(conn.ssl);
  std::lock_guard lk(mu);
  for (auto& open : open_fds)
    if (open == fd) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      open = -1;
    }
}

WebSocketPeer::WebSocketPeer(Script script) : WebSocketPeer(std::move(script), Options{}) {}

WebSocketPeer::WebSocketPeer(Script script, Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.script = std::move(script);
  s.options = std::move(options);
  if (s.options.tls) {
    s.ca = std::make_unique<TestCa>(s.options.hosts);
    s.ssl_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(s.ssl_ctx, s.ca->leaf_cert());
    SSL_CTX_use_PrivateKey(s.ssl_ctx, s.ca->leaf_key());
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0)
    throw std::runtime_error("websocket peer: could not listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

WebSocketPeer::~WebSocketPeer() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    for (const int fd : s.open_fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  const std::uint64_t one = 1;
  (void)::write(s.wake_fd, &one, sizeof one);
  s.acceptor.join();
  // No new connection starts now: join the ones there are.
  for (auto& t : s.connections) t.join();
  ::close(s.listen_fd);
  ::close(s.wake_fd);
  if (s.ssl_ctx != nullptr) SSL_CTX_free(s.ssl_ctx);
}

int WebSocketPeer::port() const { return impl_->port; }

const std::string& WebSocketPeer::ca_pem() const {
  static const std::string none;
  return impl_->ca ? impl_->ca->ca_pem() : none;
}

std::vector<std::string> WebSocketPeer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t WebSocketPeer::accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

// --- one connection -----------------------------------------------------------------------------------------

namespace {

long peer_read(WsPeerConnection::Impl& c, char* out, std::size_t n) {
  if (c.ssl != nullptr) {
    const int got = SSL_read(c.ssl, out, static_cast<int>(n));
    return got > 0 ? got : 0;
  }
  for (;;) {
    const ssize_t got = ::read(c.fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? got : 0;
  }
}

void peer_write(WsPeerConnection::Impl& c, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long n = 0;
    if (c.ssl != nullptr) {
      n = SSL_write(c.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    } else {
      n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return;  // the client has gone; the script carries on and finds out on its next read
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string WsPeerConnection::read_request() {
  std::string head = std::move(impl_->pending);
  impl_->pending.clear();
  char buf[4096];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const long n = peer_read(*impl_, buf, sizeof buf);
    if (n <= 0) return {};
    head.append(buf, static_cast<std::size_t>(n));
  }
  impl_->pending = head.substr(end + 4);
  head.resize(end + 4);
  std::lock_guard lk(impl_->peer->mu);
  impl_->peer->requests.push_back(head);
  return head;
}

void WsPeerConnection::accept_upgrade(const std::string& request, std::optional<std::string> protocol) {
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      peer_accept_for(peer_header(request, "Sec-WebSocket-Key")) + "\r\n";
  if (protocol) reply += "Sec-WebSocket-Protocol: " + *protocol + "\r\n";
  reply += "\r\n";
  peer_write(*impl_, reply);
}

void WsPeerConnection::send_raw(std::string_view bytes) { peer_write(*impl_, bytes); }

void WsPeerConnection::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  peer_write(*impl_, out);
}

bool WsPeerConnection::read_exact(char* out, std::size_t n) {
  std::size_t got = 0;
  if (!impl_->pending.empty()) {
    got = std::min(n, impl_->pending.size());
    impl_->pending.copy(out, got);
    impl_->pending.erase(0, got);
  }
  while (got < n) {
    const long r = peer_read(*impl_, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<PeerFrame> WsPeerConnection::read_frame() {
  unsigned char head[2];
  if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
  PeerFrame f;
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0F;
  f.masked = (head[1] & 0x80) != 0;
  std::uint64_t len = head[1] & 0x7F;
  if (len >= 126) {
    unsigned char ext[8];
    const std::size_t k = len == 126 ? 2 : 8;
    if (!read_exact(reinterpret_cast<char*>(ext), k)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.masked && !read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
  f.payload.resize(static_cast<std::size_t>(len));
  if (len > 0 && !read_exact(f.payload.data(), f.payload.size())) return std::nullopt;
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

void WsPeerConnection::hold() {
  std::unique_lock lk(impl_->peer->mu);
  impl_->peer->cv.wait(lk, [&] { return impl_->peer->stopping; });
}

void WsPeerConnection::close() {
  std::lock_guard lk(impl_->peer->mu);
  ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace corvane::testkit
