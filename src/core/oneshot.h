#pragma once
// OneShotError: how a background one-shot run (a model driven through turns with a restricted tool set
// until it calls its submit tool, with nobody to answer questions or approve actions) ends when it does
// not succeed. The memory consolidators pass message() on as the reason of an aborted consolidation, so
// the variants and their wording are the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "router/router_error.h"

namespace corvane::core {

class OneShotError {
 public:
  // A failed model call the run gave up on; shown as the router error's own text.
  struct ModelCall {
    router::RouterError error;
    friend bool operator==(const ModelCall&, const ModelCall&) = default;
  };
  struct NoSubmitCall {
    std::string tool;
    friend bool operator==(const NoSubmitCall&, const NoSubmitCall&) = default;
  };
  struct ProviderFault {
    std::string detail;
    friend bool operator==(const ProviderFault&, const ProviderFault&) = default;
  };
  struct SubmissionsRefused {
    std::string tool;
    std::uint32_t count = 0;
    std::string last;
    friend bool operator==(const SubmissionsRefused&, const SubmissionsRefused&) = default;
  };
  struct SafetyAbort {
    std::string detail;
    friend bool operator==(const SafetyAbort&, const SafetyAbort&) = default;
  };
  struct LeaseLost {
    std::string reason;
    friend bool operator==(const LeaseLost&, const LeaseLost&) = default;
  };
  struct MissingAuthority {
    std::string tool;
    std::string detail;
    friend bool operator==(const MissingAuthority&, const MissingAuthority&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // The model kept calling tools for the whole turn budget without an accepted submission.
  struct TurnLimit {
    std::string tool;
    std::uint32_t turns = 0;
    friend bool operator==(const TurnLimit&, const TurnLimit&) = default;
  };

  using Variant = std::variant<ModelCall, NoSubmitCall, ProviderFault, SubmissionsRefused, SafetyAbort, LeaseLost,
                               MissingAuthority, Cancelled, TurnLimit>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OneShotError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: an error is its variant

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The safety abort after the block counter's `pause_detail` ("3 consecutive" or "20 total"): detail
  // "<pause_detail> safety-classifier blocks in this one-shot; the last was: <last_reason>".
  static OneShotError safety_abort(std::string_view pause_detail, std::string_view last_reason);
  // The provider fault of a model that declared tool calls `turns` times in a row and streamed none.
  static OneShotError empty_tool_calls(std::uint32_t turns);

  // One line: the router error's text; "the model ended its turn without calling `T`"; "provider fault:
  // D"; "`T` refused N submissions and none were committable; the last: L"; "aborted on safety: D";
  // "lease lost: R"; "`T` requires an authority a background one-shot does not have: D"; "cancelled";
  // "no accepted `T` call within N model turns".
  std::string message() const;

  friend bool operator==(const OneShotError&, const OneShotError&) = default;

 private:
  Variant v_;
};

namespace oneshot {

// Submissions refused before the run gives up; the refusal that reaches this count ends it.
inline constexpr std::uint32_t kRefusalLimit = 5;
// Turns in a row that declare tool calls and stream none before the run gives up.
inline constexpr std::uint32_t kEmptyToolCallLimit = 3;
// Model turns a run may take: a model that keeps calling tools without submitting is stopped here.
inline constexpr std::uint32_t kTurnLimit = 128;

// Counts one refused submission (saturating). None while the run may go on; at the fifth refusal the
// SubmissionsRefused error with the tool, the count and `refusal`.
std::optional<OneShotError> count_refusal(std::uint32_t& count, std::string_view tool, std::string_view refusal);

}  // namespace oneshot

}  // namespace corvane::core
