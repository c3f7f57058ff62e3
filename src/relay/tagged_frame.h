#pragma once
// Reading an internally tagged frame straight from its text, without holding any member.
//
// The kind's name may follow its fields, so a frame is read in two passes over the same text: the first
// checks the syntax of the whole text, finds the tag (refusing a second one) and skips every other value;
// the second reads the kind's record from the same object, where the tag is one more member the record
// does not name. Nothing is copied or parsed into a tree on the way, so a frame carrying megabytes of
// ciphertext costs two scans of its text and one base64 decode.
#include <string_view>

#include "base/json/internally_tagged.h"

namespace corvane::relay {

// Reads `text` (one object, white space around it) into `object` by `desc`'s tag and variant tables.
// Failures are placed in the text.
json::Status read_tagged_frame(std::string_view text, const json::InternallyTaggedDesc& desc, void* object);

}  // namespace corvane::relay
