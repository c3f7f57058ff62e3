#pragma once
#include <string_view>

namespace corvane::account {

// The log target of the account session and its back-end client.
inline constexpr std::string_view ACCOUNT_TARGET = "corvane_account";

}  // namespace corvane::account
