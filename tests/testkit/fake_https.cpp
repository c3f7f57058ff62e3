#include "testkit/fake_https.h"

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

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void fake_add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fake_fail("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr fake_make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                       bool is_ca, const std::vector<std::string>& hosts) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (is_ca) {
    fake_add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    fake_add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    fake_add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    fake_add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    fake_add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    fake_add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    fake_add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& h : hosts) {
      if (!san.empty()) san += ",";
      in6_addr probe6{};
      in_addr probe4{};
      const bool is_ip = inet_pton(AF_INET, h.c_str(), &probe4) == 1 || inet_pton(AF_INET6, h.c_str(), &probe6) == 1;
      san += (is_ip ? "IP:" : "DNS:") + h;
    }
    if (!san.empty()) fake_add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fake_fail("could not sign a certificate");
  return cert;
}

std::string fake_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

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
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr leaf_key;
  CertPtr leaf_cert;
  std::string ca_pem;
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
  s.ca_key.reset(EVP_EC_gen("P-256"));
  s.leaf_key.reset(EVP_EC_gen("P-256"));
  if (!s.ca_key || !s.leaf_key) fake_fail("could not make keys");
  s.ca_cert = fake_make_cert("corvane throw-away test CA", s.ca_key.get(), nullptr, s.ca_key.get(), true, {});
  s.leaf_cert = fake_make_cert(options.hosts.empty() ? "localhost" : options.hosts.front(), s.leaf_key.get(),
                               s.ca_cert.get(), s.ca_key.get(), false, options.hosts);
  s.ca_pem = fake_pem(s.ca_cert.get());

  s.server = std::make_unique<httplib::SSLServer>(s.leaf_cert.get(), s.leaf_key.get());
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

const std::string& FakeHttps::ca_pem() const { return impl_->ca_pem; }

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
