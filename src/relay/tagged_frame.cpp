#include "relay/tagged_frame.h"

#include <string>

namespace corvane::relay {

namespace {

constexpr std::size_t kNoTag = static_cast<std::size_t>(-1);

json::DecodeError placed(json::Reader& r, json::DecodeError e) {
  r.place(e);
  return e;
}

// First pass: the whole text's syntax and the tag's variant.
json::Result<std::size_t> find_tag(std::string_view text, const json::InternallyTaggedDesc& desc) {
  json::Reader r(text);
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '{') return std::unexpected(placed(r, r.invalid_type(desc.expecting)));
  if (auto st = r.enter(); !st) return std::unexpected(std::move(st.error()));
  r.bump();
  std::size_t tag = kNoTag;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == desc.tag_key) {
      if (tag != kNoTag) {
        return std::unexpected(placed(r, json::Reader::unplaced(json::DecodeError::Kind::DuplicateField,
                                                                "duplicate field `" + std::string(desc.tag_key) + "`")));
      }
      if (auto st = r.colon(); !st) return std::unexpected(std::move(st.error()));
      auto index = json::read_name(r, desc.names);
      if (!index) return std::unexpected(placed(r, std::move(index.error())));
      tag = *index;
      continue;
    }
    if (auto st = r.colon(); !st) return std::unexpected(std::move(st.error()));
    if (auto st = r.skip_value(); !st) return std::unexpected(std::move(st.error()));
  }
  r.leave();
  if (auto st = r.end_object(); !st) return std::unexpected(std::move(st.error()));
  if (auto st = r.end(); !st) return std::unexpected(std::move(st.error()));
  if (tag == kNoTag) {
    return std::unexpected(placed(r, json::Reader::unplaced(json::DecodeError::Kind::MissingField,
                                                            "missing field `" + std::string(desc.tag_key) + "`")));
  }
  return tag;
}

}  // namespace

json::Status read_tagged_frame(std::string_view text, const json::InternallyTaggedDesc& desc, void* object) {
  auto tag = find_tag(text, desc);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const json::TaggedVariantDesc& v = desc.variants[*tag];
  void* alternative = desc.emplace(object, *tag);
  if (v.body == nullptr) return {};
  json::Reader r(text);
  // The record skips the tag like any member it does not name; the first pass already refused a second.
  if (auto st = json::read_record(r, *v.body, alternative); !st) return std::unexpected(placed(r, std::move(st.error())));
  return {};
}

}  // namespace corvane::relay
