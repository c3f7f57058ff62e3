#pragma once
// A session's interface to the shared model router. Only the operations the frame measurement and the
// binding lookups need are declared so far; the router-backed implementation adds the streamed call and
// the binding writes.
#include <cstdint>
#include <optional>

#include "settings/document/model_binding.h"

namespace corvane::core {

class ModelPort {
 public:
  virtual ~ModelPort() = default;

  // The session's own binding in the router's session entry; none when unset or when the session has no
  // entry. No fallback to the role's binding.
  virtual std::optional<settings::ModelBinding> session_binding() const = 0;
  // The context window of the binding in force, from the catalog caches; 0 while it is not known. Never
  // waits.
  virtual std::uint32_t context_window() const = 0;
};

}  // namespace corvane::core
