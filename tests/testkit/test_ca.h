#pragma once
// A throw-away certificate authority and one server certificate it signed, for the fake TLS servers of
// the tests (the HTTPS fake, the WebSocket peer). Clients trust `ca_pem` in place of the system's roots.
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace corvane::testkit {

class TestCa {
 public:
  // A fresh CA and a leaf valid for `hosts` (DNS names; IP addresses are written as such).
  explicit TestCa(const std::vector<std::string>& hosts);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // Owned by this object.
  X509* leaf_cert() const;
  EVP_PKEY* leaf_key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

}  // namespace corvane::testkit
