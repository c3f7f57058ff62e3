#include "relay/state_file.h"

#include <array>

namespace corvane::relay {

namespace {

// One known member of a saved record: its name and how its value is read into the record.
template <class Record>
struct Known {
  std::string_view key;
  bool required;
  json::Status (*read)(json::Reader& r, Record& v);
};

// Reads an object whose known members are in `known` and whose other members go to `unknown`. A known
// member named twice is refused before its second value is looked at.
template <class Record, std::size_t N>
json::Status read_keeping_unknown(json::Reader& r, Record& v, const std::array<Known<Record>, N>& known,
                                  std::string_view expecting) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '{') return std::unexpected(r.invalid_type(expecting));
  if (auto st = r.enter(); !st) return st;
  r.bump();
  std::array<bool, N> seen{};
  json::Status body;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(first, key);
    if (!more) {
      body = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
    std::size_t i = 0;
    while (i < N && known[i].key != key) ++i;
    if (i == N) {
      std::string name(key);
      if (body = r.colon(); !body) break;
      auto value = json::de::json_value(r);
      if (!value) {
        body = std::unexpected(std::move(value.error()));
        break;
      }
      v.unknown.insert_or_assign(std::move(name), std::move(*value));
      continue;
    }
    if (seen[i]) {
      body = std::unexpected(json::Reader::unplaced(json::DecodeError::Kind::DuplicateField,
                                                    "duplicate field `" + std::string(known[i].key) + "`"));
      break;
    }
    seen[i] = true;
    if (body = r.colon(); !body) break;
    if (body = known[i].read(r, v); !body) break;
  }
  if (body) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && known[i].required) {
        body = std::unexpected(json::Reader::unplaced(json::DecodeError::Kind::MissingField,
                                                      "missing field `" + std::string(known[i].key) + "`"));
        break;
      }
    }
  }
  r.leave();
  json::Status end = body ? r.end_object() : json::Status{};
  if (!body || !end) {
    json::DecodeError err = !body ? std::move(body.error()) : std::move(end.error());
    r.place(err);
    return std::unexpected(std::move(err));
  }
  return {};
}

template <class T>
json::Status read_into(json::Reader& r, T& out) {
  return json::Codec<T>::read(r, out);
}

const std::array<Known<PersistedChannel>, 2> kChannelMembers{{
    {"device_id", true, [](json::Reader& r, PersistedChannel& v) { return read_into(r, v.device_id); }},
    {"pickle", true, [](json::Reader& r, PersistedChannel& v) { return read_into(r, v.pickle); }},
}};

const std::array<Known<PersistedRelayState>, 4> kStateMembers{{
    {"identity", true, [](json::Reader& r, PersistedRelayState& v) { return read_into(r, v.identity); }},
    {"account_id", false, [](json::Reader& r, PersistedRelayState& v) { return read_into(r, v.account_id); }},
    {"device_set", false, [](json::Reader& r, PersistedRelayState& v) { return read_into(r, v.device_set); }},
    {"channels", true, [](json::Reader& r, PersistedRelayState& v) { return read_into(r, v.channels); }},
}};

void write_unknown(json::Writer& w, const UnknownMembers& unknown) {
  for (const auto& [name, value] : unknown) {
    w.comma();
    w.key(name);
    w.value(value);
  }
}

}  // namespace

json::Result<PersistedRelayState> PersistedRelayState::from_json(std::string_view text) {
  return json::from_json<PersistedRelayState>(text);
}

std::string PersistedRelayState::to_json() const { return json::to_json(*this); }

}  // namespace corvane::relay

namespace corvane::json {

Status Codec<relay::PersistedChannel>::read(Reader& r, relay::PersistedChannel& v) {
  return relay::read_keeping_unknown(r, v, relay::kChannelMembers, "struct PersistedChannel");
}

void Codec<relay::PersistedChannel>::write(Writer& w, const relay::PersistedChannel& v) {
  w.begin_object();
  w.key("device_id");
  w.uuid(v.device_id);
  w.comma();
  w.key("pickle");
  w.string(v.pickle);
  relay::write_unknown(w, v.unknown);
  w.end_object();
}

Status Codec<relay::PersistedRelayState>::read(Reader& r, relay::PersistedRelayState& v) {
  return relay::read_keeping_unknown(r, v, relay::kStateMembers, "struct PersistedRelayState");
}

void Codec<relay::PersistedRelayState>::write(Writer& w, const relay::PersistedRelayState& v) {
  w.begin_object();
  w.key("identity");
  w.string(v.identity);
  w.comma();
  w.key("account_id");
  Codec<std::optional<Uuid>>::write(w, v.account_id);
  w.comma();
  w.key("device_set");
  Codec<std::optional<crypto::DeviceSetState>>::write(w, v.device_set);
  w.comma();
  w.key("channels");
  Codec<std::vector<relay::PersistedChannel>>::write(w, v.channels);
  relay::write_unknown(w, v.unknown);
  w.end_object();
}

}  // namespace corvane::json
