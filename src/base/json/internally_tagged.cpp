#include "base/json/internally_tagged.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/try.h"

namespace corvane::json {

namespace {

// One member (or element) held until the tag is known: its key and where its value stands in the text.
struct Held {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Reads one value so that its containers count against the allowance, and notes where it stands.
Status hold_value(Reader& r, Held& held) {
  if (r.peek() == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  held.begin = r.offset();
  nlohmann::json scratch;
  TRY(Codec<nlohmann::json>::read(r, scratch));
  held.end = r.offset();
  return {};
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// Reads the variant's fields from the held values, rebuilt as one object (or array) text of their own. A
// failure there loses its position in that text and takes the outer reader's, after the closing byte.
Status read_held_body(Reader& r, const RecordDesc& body, void* alternative, const std::vector<Held>& held,
                      bool keyed) {
  std::string text;
  Writer w(text);
  keyed ? w.begin_object() : w.begin_array();
  bool first = true;
  for (const Held& h : held) {
    if (!first) w.comma();
    first = false;
    if (keyed) w.key(h.key);
    w.raw(r.text().substr(h.begin, h.end - h.begin));
  }
  keyed ? w.end_object() : w.end_array();
  Reader inner(text);
  inner.set_value_road(r.value_road());
  TRY_MAP(read_record(inner, body, alternative), [&](DecodeError e) {
    DecodeError err = Reader::unplaced(e.kind, std::move(e.detail));
    r.place(err);
    return err;
  });
  return {};
}

constexpr std::size_t kNoTag = static_cast<std::size_t>(-1);

Status read_keyed_members(Reader& r, const InternallyTaggedDesc& desc, std::size_t& tag, std::vector<Held>& held) {
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = TRY(r.next_key(first, key));
    if (!more) return {};
    if (key == desc.tag_key) {
      if (tag != kNoTag) {
        return std::unexpected(Reader::unplaced(DecodeError::Kind::DuplicateField,
                                                "duplicate field `" + std::string(desc.tag_key) + "`"));
      }
      TRY(r.colon());
      tag = TRY(read_name(r, desc.names));
      continue;
    }
    Held& h = held.emplace_back();
    h.key.assign(key);
    TRY(r.colon());
    TRY(hold_value(r, h));
  }
}

Status read_positional_elements(Reader& r, const InternallyTaggedDesc& desc, std::size_t& tag,
                                std::vector<Held>& held) {
  bool first = true;
  auto more = TRY(r.next_element(first));
  if (!more) return {};
  tag = TRY(read_name(r, desc.names));
  for (;;) {
    more = TRY(r.next_element(first));
    if (!more) return {};
    TRY(hold_value(r, held.emplace_back()));
  }
}

}  // namespace

Status read_internally_tagged(Reader& r, const InternallyTaggedDesc& desc, void* object) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '{' && c != '[') return std::unexpected(r.invalid_type(desc.expecting));
  const bool keyed = c == '{';
  TRY(r.enter());
  r.bump();
  std::size_t tag = kNoTag;
  std::vector<Held> held;
  Status body = keyed ? read_keyed_members(r, desc, tag, held) : read_positional_elements(r, desc, tag, held);
  r.leave();
  Status end = keyed ? r.end_object() : r.end_array();
  if (!body || !end) {
    DecodeError err = !body ? std::move(body.error()) : std::move(end.error());
    r.place(err);
    return std::unexpected(std::move(err));
  }
  if (tag == kNoTag) {
    DecodeError err = Reader::unplaced(DecodeError::Kind::MissingField, "missing field `" + std::string(desc.tag_key) + "`");
    r.place(err);
    return std::unexpected(std::move(err));
  }
  const TaggedVariantDesc& v = desc.variants[tag];
  void* alternative = desc.emplace(object, tag);
  const std::size_t fields = v.body ? v.body->fields.size() : 0;
  if (!keyed && held.size() > fields) {
    DecodeError err = Reader::unplaced(DecodeError::Kind::InvalidLength, "invalid length " + std::to_string(held.size()) +
                                                                             ", expected " + elements_in_sequence(fields));
    r.place(err);
    return std::unexpected(std::move(err));
  }
  if (v.body == nullptr) return {};  // the held members of a variant without fields are dropped
  return read_held_body(r, *v.body, alternative, held, keyed);
}

void write_internally_tagged(Writer& w, const InternallyTaggedDesc& desc, const void* object) {
  const std::size_t index = desc.index(object);
  const TaggedVariantDesc& v = desc.variants[index];
  w.begin_object();
  w.key(desc.tag_key);
  w.string(v.name);
  if (v.body != nullptr) {
    bool first = false;
    write_record_members(w, *v.body, desc.get(object), first);
  }
  w.end_object();
}

}  // namespace corvane::json
