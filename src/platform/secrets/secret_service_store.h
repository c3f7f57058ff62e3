#pragma once
// The native credential store on Linux: the Secret Service on the D-Bus session bus, through libsecret.
//
// It never asks the desktop to prompt: a collection that is missing (creating it would prompt) or locked
// (unlocking would prompt) is reported as Unavailable at once, and so is a session without a bus or
// without a Secret Service, instead of waiting out D-Bus time-outs. Callers degrade on Unavailable.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/secrets/secret_store.h"

namespace corvane::platform {

struct SecretServiceOptions {
  // The alias of the collection that holds our entries: "default" (the user's login collection) or
  // "session" (an in-memory collection that lives as long as the Secret Service process).
  std::string collection_alias = "default";
  // How long to wait for the bus to start an installed but idle Secret Service.
  std::chrono::milliseconds start_timeout{5000};
};

// Checks that the session bus, the Secret Service and an unlocked collection are there, and gives a
// store over them; otherwise Unavailable with a detail that says which is missing.
std::expected<std::shared_ptr<SecretStore>, SecretStoreError> open_secret_service_store(
    SecretServiceOptions options = {});

}  // namespace corvane::platform
