#include "testkit/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>

namespace corvane::testkit {

namespace {

[[noreturn]] void ca_fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void ca_add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) ca_fail("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr ca_make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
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
    ca_add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ca_add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ca_add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ca_add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ca_add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ca_add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ca_add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& h : hosts) {
      if (!san.empty()) san += ",";
      in6_addr probe6{};
      in_addr probe4{};
      const bool is_ip = inet_pton(AF_INET, h.c_str(), &probe4) == 1 || inet_pton(AF_INET6, h.c_str(), &probe6) == 1;
      san += (is_ip ? "IP:" : "DNS:") + h;
    }
    if (!san.empty()) ca_add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) ca_fail("could not sign a certificate");
  return cert;
}

std::string ca_pem_text(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr leaf_key;
  CertPtr leaf_cert;
};

TestCa::TestCa(const std::vector<std::string>& hosts) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.ca_key.reset(EVP_EC_gen("P-256"));
  s.leaf_key.reset(EVP_EC_gen("P-256"));
  if (!s.ca_key || !s.leaf_key) ca_fail("could not make keys");
  s.ca_cert = ca_make_cert("corvane throw-away test CA", s.ca_key.get(), nullptr, s.ca_key.get(), true, {});
  s.leaf_cert = ca_make_cert(hosts.empty() ? "localhost" : hosts.front(), s.leaf_key.get(), s.ca_cert.get(),
                             s.ca_key.get(), false, hosts);
  ca_pem_ = ca_pem_text(s.ca_cert.get());
}

TestCa::~TestCa() = default;

X509* TestCa::leaf_cert() const { return impl_->leaf_cert.get(); }
EVP_PKEY* TestCa::leaf_key() const { return impl_->leaf_key.get(); }

}  // namespace corvane::testkit
