#include "testkit/fake_https.h"

#include "testkit/test_ca.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <stdexcept>
#include <chrono>
#include <thread>

namespace corvane::testkit {

namespace {

char fake_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool fake_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fake_lower(a[i]) != fake_lower(b[i])) return false;
  return true;
}

[[noreturn]] void fake_fail(const char* what) { throw std::runtime_error(std::string("fake https: ") + what); }

bool fake_path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

struct FakeRoute {
  std::string method;
  std::string path;
  FakeHandler handler;
  std::size_t uses_left;
};

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (fake_iequals(k, name)) return v;
  return std::nullopt;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::sse(const std::vector<std::string>& data, std::chrono::milliseconds gap) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.chunk_delay = gap;
  for (const auto& d : data) r.chunks.push_back("data: " + d + "\n\n");
  return r;
}

struct FakeHttps::Impl {
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::vector<FakeRoute> routes;
  std::vector<FakeRequest> log;

  void serve(const httplib::Request& req, httplib::Response& res);
};

void FakeHttps::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  FakeRequest seen;
  seen.method = req.method;
  auto q = req.target.find('?');
  seen.path = req.target.substr(0, q);
  if (q != std::string::npos) seen.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these for its own bookkeeping; they never came over the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    seen.headers.emplace_back(k, v);
  }
  seen.body = req.body;

  FakeHandler handler;
  {
    std::lock_guard lk(mu);
    log.push_back(seen);
    for (auto& route : routes) {
      if (route.uses_left == 0 || route.method != seen.method || !fake_path_matches(route.path, seen.path))
        continue;
      if (route.uses_left != kUnlimited) --route.uses_left;
      handler = route.handler;
      break;
    }
  }
  FakeReply reply = handler ? handler(seen)
                            : FakeReply::text(404, "no route for " + seen.method + " " + seen.path);

  if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);

  if (!reply.chunks.empty()) {
    auto state = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // next chunk, bytes sent
    res.set_chunked_content_provider(
        reply.content_type, [state, reply](std::size_t, httplib::DataSink& sink) {
          auto& [next, sent] = *state;
          if (next >= reply.chunks.size()) {
            sink.done();
            return true;
          }
          if (next > 0 && reply.chunk_delay.count() > 0) std::this_thread::sleep_for(reply.chunk_delay);
          if (next > 0 && reply.before_chunk) reply.before_chunk(next);
          const std::string& chunk = reply.chunks[next++];
          if (reply.close_after && sent + chunk.size() >= *reply.close_after) {
            // A zero-length write would be the closing chunk, which must not be sent.
            if (*reply.close_after > sent) sink.write(chunk.data(), *reply.close_after - sent);
            return false;  // httplib drops the connection without the closing chunk
          }
          sent += chunk.size();
          return sink.write(chunk.data(), chunk.size());
        });
    return;
  }
  if (reply.close_after) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t cut = std::min(*reply.close_after, body->size());
    res.set_content_provider(body->size(), reply.content_type,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < cut) sink.write(body->data() + offset, cut - offset);
                               return false;  // fewer bytes than Content-Length, then the close
                             });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

FakeHttps::FakeHttps() : FakeHttps(Options{}) {}

FakeHttps::FakeHttps(Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.ca = std::make_unique<TestCa>(options.hosts);
  s.server = std::make_unique<httplib::SSLServer>(s.ca->leaf_cert(), s.ca->leaf_key());
  if (!s.server->is_valid()) fake_fail("the TLS server could not be set up");
  const int threads = options.threads;
  s.server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  s.server->set_keep_alive_timeout(1);
  // The server starts its TLS accept clock when it accepts; on a loaded machine a client opening hundreds
  // of connections can take longer than httplib's 5 s to send its hello, and the fake would close a socket
  // the client then finds reset. Give up only when the test itself is ended.
  s.server->set_read_timeout(3600, 0);
  s.server->set_write_timeout(3600, 0);
  // A reply goes out in two writes (head, then body); under Nagle the second would wait for the client's
  // delayed ACK of the first, 40 ms on every reused connection.
  s.server->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // httplib listens with a backlog of 5, too few for a test that opens hundreds of connections at
  // once: keep the listening socket to widen it after the bind.
  auto listening = std::make_shared<int>(-1);
  s.server->set_socket_options([listening](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    *listening = sock;
  });
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) fake_fail("could not bind 127.0.0.1");
  if (*listening >= 0) ::listen(*listening, 1024);
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() is a no-op until the server thread has marked itself running, so a fake destroyed straight
  // after construction would leave that thread listening forever: wait for it to start.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttps::~FakeHttps() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttps::port() const { return impl_->port; }

const std::string& FakeHttps::ca_pem() const { return impl_->ca->ca_pem(); }

FakeHttps& FakeHttps::on(std::string method, std::string path, FakeReply reply, std::size_t uses) {
  return on(std::move(method), std::move(path), [reply = std::move(reply)](const FakeRequest&) { return reply; },
            uses);
}

FakeHttps& FakeHttps::on(std::string method, std::string path, FakeHandler handler, std::size_t uses) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back(FakeRoute{std::move(method), std::move(path), std::move(handler), uses});
  return *this;
}

std::vector<FakeRequest> FakeHttps::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

void FakeHttps::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace corvane::testkit
