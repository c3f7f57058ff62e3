#include "base/async/error.h"

namespace corvane::async {

std::string AsyncError::message() const {
  switch (kind) {
    case Kind::cancelled: return "the wait was cancelled";
    case Kind::closed: return "the other side is closed";
    case Kind::sender_dropped: return "the reply sender was dropped without a value";
    case Kind::timed_out: return "the wait timed out";
    case Kind::full: return "the channel is full";
    case Kind::empty: return "the channel is empty";
  }
  return "unknown async error";
}

}  // namespace corvane::async
