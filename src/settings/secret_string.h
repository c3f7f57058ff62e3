#pragma once
// Secrets held in memory (keys, tokens, header values, stored credential texts) live in a SecretString,
// which overwrites its bytes with zeros when it is released. The type belongs to the credential-store
// layer, which hands secrets out in it; settings code names it from here.
#include "platform/secrets/secret_string.h"

namespace corvane::settings {

using SecretString = platform::SecretString;
using platform::wipe_string;

}  // namespace corvane::settings
