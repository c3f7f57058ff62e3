#pragma once
// The one error type of the HTTP engine: building a client, sending a request, reading its body.
#include <string>

namespace corvane::net {

enum class HttpErrorKind {
  build,      // the engine or a client profile could not be set up
  connect,    // name resolution or the connection itself failed
  tls,        // the TLS handshake or the peer's certificate was refused
  timeout,    // a connect or whole-request time-out ran out
  send,       // any other failure before the reply's head arrived
  body,       // the body broke off or could not be read after the head arrived
  cancelled,  // the caller cancelled the request
  stopped,    // the engine shut down with the request still in flight
  redirect,   // a redirect could not be followed (refused by the profile's rule, or unreadable)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::send;
  std::string detail;  // the transport's own words, may be empty
  int curl_code = 0;   // the libcurl result code behind it, 0 when none

  // One line: what failed, then the transport's detail.
  std::string message() const;
};

}  // namespace corvane::net
