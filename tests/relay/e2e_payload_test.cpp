// End-to-end payloads: the decode table over parsed plaintexts, and the exact text written back.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "relay/e2e_payload.h"

namespace corvane::relay::e2e_payload_test {

// Plaintexts are parsed whole first, as the channel does: a repeated member keeps its last value.
json::Result<E2ePayload> decode(std::string_view plaintext) {
  auto value = json::parse_document(plaintext);
  if (!value) return std::unexpected(std::move(value.error()));
  return E2ePayload::from_json_value(std::move(*value));
}

struct Case {
  std::string_view plaintext;
  std::string_view written;  // the text written back, or the refusal's message
  bool decodes = true;
};

const Case kCases[] = {
    // Commands and their arguments.
    {R"({"type":"command","id":1,"cmd":"conversation_list"})", R"({"type":"command","id":1,"cmd":"conversation_list"})"},
    {R"({"type":"command","id":1,"cmd":"conversation_list","args":null})",
     R"({"type":"command","id":1,"cmd":"conversation_list"})"},
    {R"({"type":"command","id":1,"cmd":"c","args":{"b":[1,2],"a":"x"}})", R"({"type":"command","id":1,"cmd":"c","args":{"a":"x","b":[1,2]}})"},
    {R"({"type":"command","id":1,"cmd":"c","args":[3,"4",null]})", R"({"type":"command","id":1,"cmd":"c","args":[3,"4",null]})"},
    {R"({"type":"command","id":1,"cmd":"c","args":"s"})", R"({"type":"command","id":1,"cmd":"c","args":"s"})"},
    {R"({"type":"command","id":1,"cmd":"c","args":-2.5})", R"({"type":"command","id":1,"cmd":"c","args":-2.5})"},
    {R"({"type":"command","id":1,"cmd":"c","args":true})", R"({"type":"command","id":1,"cmd":"c","args":true})"},
    {R"({"type":"command","id":1,"cmd":"c","args":false})", R"({"type":"command","id":1,"cmd":"c","args":false})"},
    // Ids on the number's text.
    {R"({"type":"command","id":18446744073709551615,"cmd":"c"})", R"({"type":"command","id":18446744073709551615,"cmd":"c"})"},
    {R"({"type":"command","id":0,"cmd":"c"})", R"({"type":"command","id":0,"cmd":"c"})"},
    {R"({"type":"command","id":18446744073709551616,"cmd":"c"})", "invalid type: floating point", false},
    {R"({"type":"command","id":-1,"cmd":"c"})", "invalid value: integer `-1`, expected u64", false},
    {R"({"type":"command","id":7.0,"cmd":"c"})", "invalid type: floating point `7.0`, expected u64", false},
    {R"({"type":"command","id":1e3,"cmd":"c"})", "invalid type: floating point `1000.0`, expected u64", false},
    {R"({"type":"command","id":"7","cmd":"c"})", "invalid type: string \"7\", expected u64", false},
    {R"({"type":"command","cmd":"c"})", "missing field `id`", false},
    {R"({"type":"command","id":1})", "missing field `cmd`", false},
    {R"({"type":"command","id":1,"cmd":5})", "invalid type: integer `5`, expected a string", false},
    // The tag anywhere; repeats keep the last; unknown members dropped.
    {R"({"cmd":"c","id":2,"zz":{"q":1},"type":"command"})", R"({"type":"command","id":2,"cmd":"c"})"},
    {R"({"type":"command","id":2,"cmd":"first","cmd":"second"})", R"({"type":"command","id":2,"cmd":"second"})"},
    {R"({"type":"event","type":"command","id":2,"cmd":"c"})", R"({"type":"command","id":2,"cmd":"c"})"},
    {R"({"id":2,"cmd":"c"})", "missing field `type`", false},
    {R"({"type":3,"id":2,"cmd":"c"})", "invalid type: integer `3`, expected variant identifier", false},
    {R"({"type":null,"id":2,"cmd":"c"})", "invalid type: null, expected variant identifier", false},
    {R"({"type":"Command","id":2,"cmd":"c"})", "unknown variant `Command`, expected one of `command`, `commandResult`", false},
    {R"({"type":"attention_event","event":1})", "unknown variant `attention_event`", false},
    // Live items.
    {R"({"type":"event","event":{"kind":"turnAppended","b":1,"a":0}})", R"({"type":"event","event":{"a":0,"b":1,"kind":"turnAppended"}})"},
    {R"({"type":"event","event":null})", R"({"type":"event","event":null})"},
    {R"({"type":"event"})", "missing field `event`", false},
    {R"({"type":"attentionEvent","event":[1]})", R"({"type":"attentionEvent","event":[1]})"},
    {R"({"type":"attentionEvent","attentionEvent":[1]})", "missing field `event`", false},
    // Command results and their outcomes.
    {R"({"type":"commandResult","id":3,"outcome":{"value":{"ok":1},"kind":"ok"}})",
     R"({"type":"commandResult","id":3,"outcome":{"kind":"ok","value":{"ok":1}}})"},
    {R"({"type":"commandResult","id":3,"outcome":{"kind":"ok","value":null,"error":1}})",
     R"({"type":"commandResult","id":3,"outcome":{"kind":"ok","value":null}})"},
    {R"({"type":"commandResult","id":3,"outcome":{"kind":"err","error":{"kind":"NotFound"}}})",
     R"({"type":"commandResult","id":3,"outcome":{"kind":"err","error":{"kind":"NotFound"}}})"},
    {R"({"type":"commandResult","id":3,"outcome":{"value":1}})", "missing field `kind`", false},
    {R"({"type":"commandResult","id":3,"outcome":{"kind":"success","value":1}})", "unknown variant `success`, expected `ok` or `err`", false},
    {R"({"type":"commandResult","id":3,"outcome":{"kind":"ok"}})", "missing field `value`", false},
    {R"({"type":"commandResult","id":3,"outcome":{"kind":"err","value":1}})", "missing field `error`", false},
    {R"({"type":"commandResult","id":3,"outcome":"ok"})", "invalid type: string \"ok\", expected internally tagged enum CommandOutcome", false},
    {R"({"type":"commandResult","id":3})", "missing field `outcome`", false},
    // Device-set updates, read by the records' own rules.
    {R"({"type":"deviceSetUpdate","set":{"devices":[],"accountId":"0190F5A2-7C3E-7A10-9B2C-5D4E3F2A1B0C"}})",
     R"({"type":"deviceSetUpdate","set":{"accountId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","devices":[]}})"},
    {R"({"type":"deviceSetUpdate","set":{"devices":[]}})", "missing field `accountId`", false},
    {R"({"type":"deviceSetUpdate"})", "missing field `set`", false},
};

TEST(E2ePayloads, DecodeTable) {
  for (const Case& c : kCases) {
    auto payload = decode(c.plaintext);
    if (c.decodes) {
      ASSERT_TRUE(payload) << c.plaintext << ": " << payload.error().message();
      EXPECT_EQ(payload->serialize(), c.written) << c.plaintext;
    } else {
      ASSERT_FALSE(payload) << c.plaintext;
      EXPECT_EQ(payload.error().message().substr(0, c.written.size()), c.written) << c.plaintext;
      EXPECT_EQ(payload.error().message().find('\n'), std::string::npos);
    }
  }
}

TEST(E2ePayloads, NonObjectsAreRefused) {
  for (nlohmann::json v : {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json("command")}) {
    EXPECT_FALSE(E2ePayload::from_json_value(std::move(v)));
  }
}

TEST(E2ePayloads, BuiltPayloadsWriteInTableOrder) {
  struct Built {
    E2ePayload payload;
    std::string_view text;
  };
  const Built cases[] = {
      {{E2ePayload::Command{9, "project_list", nlohmann::json::object({{"z", 1}, {"projectId", "p"}})}},
       R"({"type":"command","id":9,"cmd":"project_list","args":{"projectId":"p","z":1}})"},
      {{E2ePayload::Command{9, "project_list", nullptr}}, R"({"type":"command","id":9,"cmd":"project_list"})"},
      {{E2ePayload::CommandResult{9, {CommandOutcome::Ok{nullptr}}}},
       R"({"type":"commandResult","id":9,"outcome":{"kind":"ok","value":null}})"},
      {{E2ePayload::CommandResult{18446744073709551615u, {CommandOutcome::Err{"denied"}}}},
       R"({"type":"commandResult","id":18446744073709551615,"outcome":{"kind":"err","error":"denied"}})"},
      {{E2ePayload::Event{nlohmann::json::array({1.5, -0.0})}}, R"({"type":"event","event":[1.5,-0.0]})"},
      {{E2ePayload::AttentionEvent{"x"}}, R"({"type":"attentionEvent","event":"x"})"},
      {{E2ePayload::DeviceSetUpdate{{*Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c"), {}}}},
       R"({"type":"deviceSetUpdate","set":{"accountId":"0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c","devices":[]}})"},
  };
  for (const Built& c : cases) {
    const std::string text = c.payload.serialize();
    EXPECT_EQ(text, c.text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(back->serialize(), text);
  }
}

TEST(E2ePayloads, DecodingMovesValuesOutOfTheObject) {
  const std::string big(4096, 'v');
  nlohmann::json object = {{"type", "command"}, {"id", 1}, {"cmd", big}, {"args", {{"k", big}}}};
  auto payload = E2ePayload::from_json_value(std::move(object));
  ASSERT_TRUE(payload);
  const auto& cmd = std::get<E2ePayload::Command>(payload->kind);
  EXPECT_EQ(cmd.cmd, big);
  EXPECT_EQ(cmd.args["k"], big);
}

}  // namespace corvane::relay::e2e_payload_test
