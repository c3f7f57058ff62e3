#pragma once
// A provider plan's entry in the credential store: ("brisklode-providers", the plan's keychain account),
// holding its stored token record as a blob.
#include <expected>
#include <optional>

#include "settings/keyring.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings::plan_keychain {

// The stored text, or none (no entry, or a damaged one that the blob reader discarded).
std::expected<std::optional<SecretString>, KeyringError> read(
    const PlanProvider& provider, keyring::Keychain& keychain = keyring::Keychain::process());
// Stores the text as the plan's blob, labelled "persist plan tokens" in errors.
std::expected<void, KeyringError> write(const PlanProvider& provider, const SecretString& text,
                                        keyring::Keychain& keychain = keyring::Keychain::process());
// Deletes the plan's entry; an absent entry counts as deleted.
std::expected<void, KeyringError> delete_entry(const PlanProvider& provider,
                                               keyring::Keychain& keychain = keyring::Keychain::process());

}  // namespace corvane::settings::plan_keychain
