#pragma once
// Reading a record that refuses keys it does not know. The house record engine skips unknown keys, which
// suits payloads that grow; what a model submits is read strictly instead, so a misspelt or invented field
// is named back to it rather than silently dropped.
//
//   template <> struct json::Codec<Draft> {
//     static json::Status read(json::Reader& r, Draft& v) { return strict_record::read(r, kDraft, &v); }
//   };
//
// The keyed form is read as the engine reads it (a repeated key refused, absent fields settled in
// declaration order) except that the first unknown key ends reading with "unknown field `k`, expected one
// of `a`, `b`, `c`" ("expected `a` or `b`" for two fields, "expected `a`" for one). The positional form
// counts elements to spare on both roads ("invalid length N, expected fewer elements in array"), so a
// text and its parsed value fail alike.
#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::memory::strict_record {

json::Status read(json::Reader& r, const json::RecordDesc& desc, void* object);

// "unknown field `<key>`, expected …" over the table's keys in declaration order.
std::string unknown_field_text(std::string_view key, const json::RecordDesc& desc);

}  // namespace corvane::memory::strict_record
