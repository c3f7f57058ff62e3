#pragma once
// Readable failure output for router values in GoogleTest assertions.
#include <ostream>

#include "router/router_error.h"

namespace corvane::router {

inline void PrintTo(const RouterError& e, std::ostream* os) { *os << "RouterError(" << e.message() << ")"; }

}  // namespace corvane::router
