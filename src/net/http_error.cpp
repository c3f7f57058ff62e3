#include "net/http_error.h"

namespace corvane::net {

std::string HttpError::message() const {
  std::string head;
  switch (kind) {
    case HttpErrorKind::build: head = "could not set up the HTTP client"; break;
    case HttpErrorKind::connect: head = "could not connect"; break;
    case HttpErrorKind::tls: head = "TLS failure"; break;
    case HttpErrorKind::timeout: head = "the request timed out"; break;
    case HttpErrorKind::send: head = "error sending request"; break;
    case HttpErrorKind::body: head = "error reading response body"; break;
    case HttpErrorKind::cancelled: head = "the request was cancelled"; break;
    case HttpErrorKind::stopped: head = "the HTTP engine stopped"; break;
    case HttpErrorKind::redirect: head = "error following redirect"; break;
  }
  if (detail.empty()) return head;
  return head + ": " + detail;
}

}  // namespace corvane::net
