// The record engine over small fixture tables: both forms, key rules, absence rules, positions, writing.
#include <pthread.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::json::record_test {

enum class Tint { Red, Green, Blue };
constexpr std::string_view kTintNames[] = {"Red", "Green", "Blue"};
constexpr EnumDesc kTint{"Tint", kTintNames};
const EnumDesc& json_enum(Tint) { return kTint; }

// One required UUID, like a run's start.
struct Started {
  Uuid run_id;
  static const RecordDesc& json_record();
};
constexpr FieldDesc kStartedFields[] = {field<&Started::run_id>("run_id")};
constexpr RecordDesc kStarted = record("struct variant Fixture::Started", "struct variant Fixture::Started with 1 element",
                                       kStartedFields);
const RecordDesc& Started::json_record() { return kStarted; }

// Every absence rule and several kinds.
struct Mixed {
  CompactString name;
  std::uint32_t tokens = 0;
  std::optional<std::int64_t> sent_at;
  std::optional<std::uint64_t> cost;  // left out when none
  Tint tint = Tint::Red;              // defaulted, left out at its default
  std::vector<std::string> refs;      // defaulted
  static const RecordDesc& json_record();
};
constexpr FieldDesc kMixedFields[] = {
    field<&Mixed::name>("name"),
    field<&Mixed::tokens>("tokens"),
    field<&Mixed::sent_at>("sent_at"),
    field<&Mixed::cost>("cost", Presence::Optional, WriteRule::OmitWhenDefault),
    field<&Mixed::tint>("tint", Presence::Defaulted, WriteRule::OmitWhenDefault),
    field<&Mixed::refs>("refs", Presence::Defaulted),
};
constexpr RecordDesc kMixed = record("struct Mixed", kMixedFields);
const RecordDesc& Mixed::json_record() { return kMixed; }

struct NoFields {
  static const RecordDesc& json_record();
};
constexpr RecordDesc kNoFields = record("struct variant Fixture::NoFields", "", {});
const RecordDesc& NoFields::json_record() { return kNoFields; }

struct Blob {
  hash::Digest32 hash{};
  nlohmann::json args;
  static const RecordDesc& json_record();
};
constexpr FieldDesc kBlobFields[] = {field<&Blob::hash>("hash"), field<&Blob::args>("args")};
constexpr RecordDesc kBlob = record("struct Blob", "struct Blob with 2 elements", kBlobFields);
const RecordDesc& Blob::json_record() { return kBlob; }

// A data enumeration: a unit variant and a struct variant.
struct EndState {
  struct Completed {};
  struct Cancelled {
    CompactString phase;
    static const RecordDesc& json_record();
  };
  std::variant<Completed, Cancelled> v;
  static const DataEnumDesc& json_data_enum();
};
constexpr FieldDesc kCancelledFields[] = {field<&EndState::Cancelled::phase>("phase")};
constexpr RecordDesc kCancelled = record("struct variant EndState::Cancelled", kCancelledFields);
const RecordDesc& EndState::Cancelled::json_record() { return kCancelled; }
constexpr std::string_view kEndStateNames[] = {"Completed", "Cancelled"};
constexpr VariantDesc kEndStateVariants[] = {unit_variant("Completed"), struct_variant("Cancelled", kCancelled)};
constexpr DataEnumDesc kEndState = data_enum<&EndState::v>(EnumDesc{"EndState", kEndStateNames}, kEndStateVariants);
const DataEnumDesc& EndState::json_data_enum() { return kEndState; }

// A record holding the data enumeration.
struct Ended {
  CompactString workflow_id;
  EndState state;
  static const RecordDesc& json_record();
};
constexpr FieldDesc kEndedFields[] = {field<&Ended::workflow_id>("workflow_id"), field<&Ended::state>("state")};
constexpr RecordDesc kEnded = record("struct variant Fixture::Ended", "struct variant Fixture::Ended with 2 elements",
                                     kEndedFields);
const RecordDesc& Ended::json_record() { return kEnded; }

template <class T>
std::string error_of(std::string_view text) {
  auto v = from_json<T>(text);
  return v ? std::string("ok") : v.error().message();
}

constexpr std::string_view kId = "0189abcd-ef01-7234-8567-89abcdef0123";

TEST(JsonRecord, KeyedFormReadsMembersInAnyOrderAndSkipsUnknownKeys) {
  auto m = from_json<Mixed>(R"({"refs":["a"],"extra":[1,{"deep":[[{"x":null}]]},"s"],"tokens":7,"sent_at":null,)"
                            R"("name":"n","tint":{"Blue":null}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->name, "n");
  EXPECT_EQ(m->tokens, 7u);
  EXPECT_FALSE(m->sent_at.has_value());
  EXPECT_FALSE(m->cost.has_value());
  EXPECT_EQ(m->tint, Tint::Blue);
  EXPECT_EQ(m->refs, std::vector<std::string>{"a"});
}

TEST(JsonRecord, KeysAreComparedAfterUnescapingAndExactly) {
  std::string escaped = R"({"run\u005fid":")" + std::string(kId) + "\"}";
  EXPECT_EQ(error_of<Started>(escaped), "ok");
  // Another case or spelling is an unknown key: skipped, and then the field is missing.
  EXPECT_EQ(error_of<Started>(R"({"Run_id":"x","runId":"y"})"), "missing field `run_id` at line 1 column 26");
}

TEST(JsonRecord, RepeatedKeyIsRefusedBeforeItsValueIsRead) {
  std::string id = "\"" + std::string(kId) + "\"";
  EXPECT_EQ(error_of<Started>("{\"run_id\":" + id + ",\"run_id\":" + id + "}"),
            "duplicate field `run_id` at line 1 column 57");
  // The second value is malformed but never looked at; whitespace before its colon is passed over.
  EXPECT_EQ(error_of<Started>("{\"run_id\":" + id + ",\"run_id\" :[[[}"),
            "duplicate field `run_id` at line 1 column 58");
  EXPECT_EQ(error_of<Mixed>(R"({"sent_at":null,"sent_at":null})"), "duplicate field `sent_at` at line 1 column 25");
  // Unknown keys may repeat.
  EXPECT_EQ(error_of<Started>("{\"x\":1,\"x\":2,\"run_id\":" + id + "}"), "ok");
}

TEST(JsonRecord, AbsentFieldsAreSettledInDeclarationOrder) {
  // The position is taken after the closing brace.
  EXPECT_EQ(error_of<Started>("{}"), "missing field `run_id` at line 1 column 2");
  EXPECT_EQ(error_of<Mixed>(R"({"tokens":1})"), "missing field `name` at line 1 column 12");
  EXPECT_EQ(error_of<Mixed>(R"({"name":"n"})"), "missing field `tokens` at line 1 column 12");
  auto m = from_json<Mixed>(R"({"name":"n","tokens":1})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->tint, Tint::Red);
  EXPECT_TRUE(m->refs.empty());
}

TEST(JsonRecord, PositionalFormFollowsDeclarationOrder) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"(["n",1,null,null,"Green",["r"]])", "ok"},
      {R"(["n",1,5,7])", "ok"},  // trailing defaulted fields cut off
      {R"(["n",1,null])", "invalid length 3, expected struct Mixed with 6 elements at line 1 column 12"},
      {R"(["n"])", "invalid length 1, expected struct Mixed with 6 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Mixed with 6 elements at line 1 column 2"},
      {R"(["n",1,null,null,"Green",[],3])", "trailing characters at line 1 column 29"},
      {R"(["n",1,null,null,"Green",[],])", "trailing comma at line 1 column 29"},
      {R"(["n",1,null,])", "trailing comma at line 1 column 13"},
      {R"(["n",1,null,null)", "EOF while parsing a list at line 1 column 16"},
      {R"(["n" 1])", "expected `,` or `]` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Mixed>(c.text), c.outcome) << c.text;
  auto m = from_json<Mixed>(R"(["n",1,5,7])");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->sent_at, 5);
  EXPECT_EQ(m->cost, 7u);
}

TEST(JsonRecord, ArityTextIsMadeFromTheTable) {
  EXPECT_EQ(arity_text(kMixed), "struct Mixed with 6 elements");
  EXPECT_EQ(arity_text(kCancelled), "struct variant EndState::Cancelled with 1 element");
  EXPECT_EQ(error_of<EndState>(R"({"Cancelled":[]})"),
            "invalid length 0, expected struct variant EndState::Cancelled with 1 element at line 1 column 15");
}

TEST(JsonRecord, RecordWithoutFieldsTakesAnyObjectAndOnlyTheEmptyArray) {
  EXPECT_EQ(error_of<NoFields>("{}"), "ok");
  EXPECT_EQ(error_of<NoFields>(R"({"a":[1,{"b":2}],"a":3})"), "ok");
  EXPECT_EQ(error_of<NoFields>("[]"), "ok");
  EXPECT_EQ(error_of<NoFields>("[1]"), "trailing characters at line 1 column 2");
}

TEST(JsonRecord, ContentOfTheWrongKindIsAnInvalidType) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct variant Fixture::Started at line 1 column 6"},
      {"null", "invalid type: null, expected struct variant Fixture::Started at line 1 column 4"},
      {"-5", "invalid type: integer `-5`, expected struct variant Fixture::Started at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct variant Fixture::Started at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"run_id":null})", "invalid type: null, expected a formatted UUID string at line 1 column 14"},
      {R"({"run_id":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 11"},
      {R"({"run_id":[1]})", "invalid type: sequence, expected a formatted UUID string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Started>(c.text), c.outcome) << c.text;
}

TEST(JsonRecord, IntegerFieldsKeepTheirRanges) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {R"(["n",4294967295,null,18446744073709551615])", "ok"},
      {R"(["n",4294967296,null,null])", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"(["n",-1,null,null])", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"(["n",1.0,null,null])", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"(["n",1,null,-1])", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"(["n",1,null,1e3])", "invalid type: floating point `1000.0`, expected u64 at line 1 column 15"},
      {R"(["n",1,null,-0])", "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
      {R"(["n",1,null,18446744073709551616])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"},
      {R"(["n",1,-9223372036854775808,null])", "ok"},
      {R"(["n",1,9223372036854775807,null])", "ok"},
      {R"(["n",1,9223372036854775808,null])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"(["n",1,1.5,null])", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"(["n","1",null,null])", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"(["n",[1],null,null])", "invalid type: sequence, expected u32 at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Mixed>(c.text), c.outcome) << c.text;
}

TEST(JsonRecord, UuidFieldsAcceptTheFourTextForms) {
  const std::string forms[] = {
      std::string(kId),
      "0189ABCDEF01723485678" "9ABCDEF0123",
      "{0189ABCD-EF01-7234-8567-89ABCDEF0123}",
      "urn:uuid:0189abcd-ef01-7234-8567-89ABCDEF0123",
  };
  auto expected = Uuid::parse(kId);
  ASSERT_TRUE(expected.has_value());
  for (const std::string& form : forms) {
    auto s = from_json<Started>("{\"run_id\":\"" + form + "\"}");
    ASSERT_TRUE(s.has_value()) << form << ": " << s.error().message();
    EXPECT_EQ(s->run_id, *expected) << form;
  }
  auto bad = from_json<Started>(R"({"run_id":"0189abcd-ef01"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().detail.starts_with("UUID parsing failed: ")) << bad.error().detail;
  EXPECT_EQ(bad.error().column, 25u);
}

TEST(JsonRecord, DigestFieldsNeedSixtyFourHexDigits) {
  std::string digits(64, 'A');
  struct Case {
    std::string text;
    std::string_view outcome;
  } cases[] = {
      {digits, "ok"},
      {digits.substr(0, 63), "Odd number of digits at line 1 column 82"},
      {digits.substr(0, 62), "Invalid string length at line 1 column 81"},
      {digits.substr(0, 10) + "g" + digits.substr(11), "Invalid character 'g' at position 10 at line 1 column 83"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Blob>(R"({"args":0,"hash":")" + c.text + "\"}"), c.outcome) << c.text;
  }
  auto b = from_json<Blob>(R"({"hash":")" + std::string(62, '0') + "fF\",\"args\":null}");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hash[31], 0xFF);
  EXPECT_TRUE(b->args.is_null());  // null is a value for a generic field
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "0") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRecord, NestingCountsTheRecordAndGenericValuesButNotSkippedOnes) {
  std::string hash = std::string(64, '0');
  auto blob = [&](std::string_view key, const std::string& value) {
    return std::string(R"({"hash":")") + hash + "\",\"args\":null,\"" + std::string(key) + "\":" + value + "}";
  };
  // The record takes one level: 126 more inside its generic field make 127.
  EXPECT_EQ(error_of<Blob>(R"({"hash":")" + hash + "\",\"args\":" + nested(126, "[", "]") + "}"), "ok");
  EXPECT_EQ(error_of<Blob>(R"({"hash":")" + hash + "\",\"args\":" + nested(127, "[", "]") + "}"),
            "recursion limit exceeded at line 1 column 209");
  EXPECT_EQ(error_of<Blob>(blob("unknown", nested(5000, "[", "]"))), "ok");
}

struct DeepJob {
  std::string text;
  std::string outcome;
};

void* decode_deep(void* arg) {
  auto* job = static_cast<DeepJob*>(arg);
  job->outcome = error_of<Started>(job->text);
  return nullptr;
}

TEST(JsonRecord, MillionDeepUnknownValueIsSkippedOnA256KiBStack) {
  DeepJob job;
  job.text = "{\"unknown\":" + nested(500000, "[", "]", nested(500000, "{\"k\":", "}", "null")) +
             ",\"run_id\":\"" + std::string(kId) + "\"}";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &decode_deep, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.outcome, "ok");
}

TEST(JsonRecord, FailureOfAnEnumerationInsideIsPlacedAfterTheRecord) {
  EXPECT_EQ(error_of<Ended>(R"({"workflow_id":"w","state":"Cancelled"})"),
            "invalid type: unit variant, expected struct variant at line 1 column 39");
  EXPECT_EQ(error_of<Ended>(R"({"state":"Cancelled","workflow_id":"w"})"),
            "invalid type: unit variant, expected struct variant at line 1 column 20");
  EXPECT_EQ(error_of<Ended>(R"({"workflow_id":"w","state":"Canceled"})"),
            "unknown variant `Canceled`, expected `Completed` or `Cancelled` at line 1 column 37");
}

TEST(JsonRecord, WriterEmitsTheKeyedFormInDeclarationOrder) {
  Mixed m;
  m.name = "n";
  m.tokens = 3;
  EXPECT_EQ(to_json(m), R"({"name":"n","tokens":3,"sent_at":null,"refs":[]})");
  m.sent_at = -4;
  m.cost = 9;
  m.tint = Tint::Green;
  m.refs = {"a\"b"};
  const std::string text = to_json(m);
  EXPECT_EQ(text, R"({"name":"n","tokens":3,"sent_at":-4,"cost":9,"tint":"Green","refs":["a\"b"]})");
  auto back = from_json<Mixed>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json(*back), text);

  Ended e;
  e.workflow_id = "w";
  e.state.v = EndState::Cancelled{"review"};
  EXPECT_EQ(to_json(e), R"({"workflow_id":"w","state":{"Cancelled":{"phase":"review"}}})");
  e.state.v = EndState::Completed{};
  EXPECT_EQ(to_json(e), R"({"workflow_id":"w","state":"Completed"})");
  EXPECT_EQ(to_json(NoFields{}), "{}");
}

}  // namespace corvane::json::record_test
