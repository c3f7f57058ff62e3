// The whole payload vocabulary at once: the names and kinds against the published list, and a seeded
// generator that writes random payload texts of every variant straight from the field tables, in the
// canonical form and in the other forms a reader must take (positional, shuffled keys, unknown keys),
// followed by a fixed-seed run of corrupted texts.
//
// The generator knows a field's type only through its codec, so every codec met in a table must be
// registered below; an unregistered one fails the test by name rather than being skipped.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/internally_tagged.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "events/agent_role.h"
#include "events/bus_message.h"
#include "events/event_payload.h"
#include "events/human_escalation.h"
#include "events/payload_list.h"
#include "events/payload_tags.h"
#include "events/prompt_source.h"

namespace corvane::events::payload_vocabulary_test {

// --- names and kinds ----------------------------------------------------------------------------------

struct NameKind {
  std::string_view name;
  std::string_view kind;
};

// The published list, index 0 to 81, copied row by row rather than derived from the code under test.
constexpr NameKind kPublished[] = {
    {"RunStarted", "run.started"},
    {"RunFinished", "run.finished"},
    {"SessionModelBindingChanged", "session.model_binding.changed"},
    {"SessionRoleBindingPrepared", "session.role_binding.prepared"},
    {"SessionContextUsageUpdated", "session.context_usage.updated"},
    {"SessionPermissionModeSet", "session.permission_mode.set"},
    {"SessionTitleSet", "session.title.set"},
    {"SessionArchived", "session.archived"},
    {"WorkflowPhaseEntered", "workflow.phase.entered"},
    {"Compaction", "compaction"},
    {"ArtifactCommitted", "workflow.artifact.committed"},
    {"DesignDocumentOpened", "design.document.opened"},
    {"ToolUseAppended", "tool.use.appended"},
    {"ToolResultAppended", "tool.result.appended"},
    {"ToolResultOffloaded", "tool.result.offloaded"},
    {"FileChanged", "file.changed"},
    {"EscalationParked", "escalation.parked"},
    {"AwaitingHumanEntered", "awaiting_human.entered"},
    {"RulingApplied", "ruling.applied"},
    {"Spawn", "spawn"},
    {"LlmCallStarted", "llm.call.started"},
    {"LlmCallCompleted", "llm.call.completed"},
    {"LlmCallCancelled", "llm.call.cancelled"},
    {"LlmCallFailed", "llm.call.failed"},
    {"EmbeddingCallStarted", "embedding.call.started"},
    {"EmbeddingCallCompleted", "embedding.call.completed"},
    {"EmbeddingCallFailed", "embedding.call.failed"},
    {"RerankCallStarted", "rerank.call.started"},
    {"RerankCallCompleted", "rerank.call.completed"},
    {"RerankCallFailed", "rerank.call.failed"},
    {"CallCostResolved", "call.cost.resolved"},
    {"CostResolutionPending", "call.cost.resolution.pending"},
    {"CostResolutionAbandoned", "call.cost.resolution.abandoned"},
    {"PromptReceived", "prompt.received"},
    {"AssistantThinkingAppended", "assistant.thinking.appended"},
    {"AssistantTextAppended", "assistant.text.appended"},
    {"AgentMessage", "bus.agent_message"},
    {"OutboundSend", "bus.outbound_send"},
    {"MemoryAppended", "memory.appended"},
    {"MemoryRecallPerformed", "memory.recall.performed"},
    {"ConsolidationRequested", "memory.consolidation.requested"},
    {"PreConsolidatorClaimed", "memory.pre_consolidator.claimed"},
    {"ConsolidationDraftEmitted", "memory.consolidation.draft.emitted"},
    {"ConsolidationFinalized", "memory.consolidation.finalized"},
    {"ConsolidationAborted", "memory.consolidation.aborted"},
    {"OperatorMemoryAuthored", "memory.operator.authored"},
    {"WorkflowComposed", "workflow.composed"},
    {"WorkflowWorkspaceBound", "workflow.workspace.bound"},
    {"WorkflowReviewed", "workflow.reviewed"},
    {"WorkflowPhaseCompleted", "workflow.phase.completed"},
    {"MemoryRecalled", "memory.recalled"},
    {"Ack", "bus.ack"},
    {"FileFreed", "file.freed"},
    {"ContextInjected", "context.injected"},
    {"TodoWritten", "todo.written"},
    {"ObserverVerdict", "observer.verdict"},
    {"ObserverNudgeDelivered", "observer.nudge.delivered"},
    {"WebSearchPerformed", "web.search.performed"},
    {"SessionScope", "session.scope"},
    {"CustomSubagentIdentity", "custom_subagent.identity"},
    {"WorkflowPhaseApproved", "workflow.phase.approved"},
    {"WorkflowPhaseReturned", "workflow.phase.returned"},
    {"WorkflowEnded", "workflow.ended"},
    {"AssistantInterrupted", "assistant.interrupted"},
    {"TurnFailed", "turn.failed"},
    {"DesignNodeUpserted", "design.node.upserted"},
    {"DesignNodeRemoved", "design.node.removed"},
    {"DesignNodeRatified", "design.node.ratified"},
    {"DesignRiskAcknowledged", "design.risk.acknowledged"},
    {"DesignNodeEdited", "design.node.edited"},
    {"DesignNoteAttached", "design.node.note_attached"},
    {"DesignNoteEdited", "design.node.note_edited"},
    {"DesignNoteRemoved", "design.node.note_removed"},
    {"UserQuestionPosed", "user_question.posed"},
    {"UserAnswerReceived", "user_question.answered"},
    {"DesignNodeRevealed", "design.node.revealed"},
    {"AssistantReasoningDetails", "assistant.reasoning_details"},
    {"ProjectLifecycleChanged", "project.lifecycle.changed"},
    {"ProjectFileRestored", "project.file.restored"},
    {"PauseDecision", "pause.decision"},
    {"PauseParkedSessions", "pause.parked_sessions"},
    {"PermissionPostureChanged", "permission.posture.changed"},
};

TEST(PayloadVocabulary, NamesAndKindsAreThePublishedList) {
  static_assert(std::size(kPublished) == 82);
  ASSERT_EQ(EventPayload::VARIANT_NAMES.size(), std::size(kPublished));
  ASSERT_EQ(payload_tags().size(), std::size(kPublished));
  for (std::size_t i = 0; i < std::size(kPublished); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EventPayload::VARIANT_NAMES[i], kPublished[i].name);
    EXPECT_EQ(EventPayload::KINDS[i], kPublished[i].kind);
    EXPECT_EQ(payload_tags()[i], kPublished[i].name);
  }
  EXPECT_EQ(EventPayload::KINDS[82], "unrecognized");
}

// --- the variant table as the tests see it --------------------------------------------------------------

struct VariantInfo {
  std::string_view name;
  const json::RecordDesc* body = nullptr;       // struct variants
  const json::ValueCodec* content = nullptr;    // the three bus variants
};

template <class T>
VariantInfo variant_info(std::string_view name) {
  if constexpr (json::JsonRecord<T>) {
    return VariantInfo{name, &T::json_record(), nullptr};
  } else {
    return VariantInfo{name, nullptr, &json::codec_of<decltype(T::message)>};
  }
}

const std::vector<VariantInfo>& variants() {
  static const std::vector<VariantInfo> all{
#define CORVANE_VOCAB_INFO(Name, kind_text) variant_info<payload::Name>(#Name),
      CORVANE_EVENT_PAYLOADS(CORVANE_VOCAB_INFO)
#undef CORVANE_VOCAB_INFO
  };
  return all;
}

TEST(PayloadVocabulary, SeventyNineStructVariantsAndThreeCarryingABusMessage) {
  std::vector<std::string_view> newtypes;
  for (const VariantInfo& v : variants()) {
    if (v.body == nullptr) {
      newtypes.push_back(v.name);
    } else {
      EXPECT_EQ(v.body->expecting, "struct variant EventPayload::" + std::string(v.name));
    }
  }
  EXPECT_EQ(newtypes, (std::vector<std::string_view>{"AgentMessage", "OutboundSend", "Ack"}));
}

// --- the generator ----------------------------------------------------------------------------------

enum class Form {
  Canonical,   // what the writer must produce: table order, the omission rules applied
  Positional,  // records as arrays of their values
  Shuffled,    // keys in a random order, unknown keys with values of any shape among them
};

// Values come from one random stream and layout (order, unknown keys) from another, so the same seed
// gives the same value in every form.
struct Ctx {
  std::mt19937_64 values;
  std::mt19937_64 layout;
  Form form;
  int depth = 0;  // of records and lists, so that nesting stays well within the reader's allowance
};

std::uint64_t pick(std::mt19937_64& g, std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(g); }

std::string random_text(std::mt19937_64& g) {
  static const std::array<std::string_view, 12> pool{
      "", "a", "implementer", "e\u0301t\u00e9", "\u65e5\u672c\u8a9e", "\U0001F600 \U0001F680", "\x01\x1f\x7f",
      "tab\there \"quoted\" back\\slash\n", "/slash/ and </script>", "\b\f\r", "twenty-three characters", "\xc2\xa0"};
  std::string out;
  const std::uint64_t parts = pick(g, 4);
  for (std::uint64_t i = 0; i < parts; ++i) out += pool[pick(g, pool.size())];
  if (pick(g, 8) == 0) out += std::string(pick(g, 300) + 24, static_cast<char>('a' + pick(g, 26)));
  return out;
}

template <class T>
T extreme_or_random(std::mt19937_64& g, std::initializer_list<T> extremes) {
  if (pick(g, 2) == 0) return *(extremes.begin() + pick(g, extremes.size()));
  return static_cast<T>(g());
}

nlohmann::json random_value(std::mt19937_64& g, int depth) {
  static const std::array<double, 8> floats{0.5, -0.0, 1e-7, 1e15, 1e21, 5e-324, -1.25e300, 1000000.0};
  switch (pick(g, depth >= 3 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return pick(g, 2) == 0;
    case 2: return extreme_or_random<std::int64_t>(g, {std::numeric_limits<std::int64_t>::min(), -1});
    case 3: return extreme_or_random<std::uint64_t>(g, {0, std::numeric_limits<std::uint64_t>::max()});
    case 4: return floats[pick(g, floats.size())];
    case 5: return random_text(g);
    case 6: {
      nlohmann::json a = nlohmann::json::array();
      for (std::uint64_t i = pick(g, 4); i > 0; --i) a.push_back(random_value(g, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (std::uint64_t i = pick(g, 4); i > 0; --i) o[random_text(g)] = random_value(g, depth + 1);
      return o;
    }
  }
}

using GenFn = std::function<void(Ctx&, json::Writer&)>;

struct Entry {
  GenFn gen;
  std::string default_text;  // the text of the type's default, for fields left out while default
};

std::map<const json::ValueCodec*, Entry>& registry() {
  static std::map<const json::ValueCodec*, Entry> r;
  return r;
}

// The codec names of fields whose type is not registered, met while generating.
std::vector<std::string>& unregistered() {
  static std::vector<std::string> u;
  return u;
}

void gen_value(const json::ValueCodec* codec, std::string_view where, Ctx& c, json::Writer& w) {
  auto it = registry().find(codec);
  if (it == registry().end()) {
    unregistered().emplace_back(where);
    w.null();
    return;
  }
  it->second.gen(c, w);
}

std::string render_value(const json::ValueCodec* codec, std::string_view where, Ctx& c) {
  std::string out;
  json::Writer w(out);
  gen_value(codec, where, c, w);
  return out;
}

void write_unknown_member(Ctx& c, std::string& out) {
  json::Writer w(out);
  w.key("zz_unknown_" + std::to_string(pick(c.layout, 1000)));
  if (pick(c.layout, 6) == 0) {
    // The value of an unknown key is skipped without counting its nesting.
    const std::size_t deep = 150 + pick(c.layout, 100);
    out += std::string(deep, '[') + std::string(deep, ']');
  } else {
    w.value(random_value(c.layout, 0));
  }
}

void gen_record(const json::RecordDesc& desc, Ctx& c, json::Writer& w, std::string& out) {
  ++c.depth;
  struct Member {
    std::string_view key;
    std::string text;
  };
  std::vector<Member> members;
  for (const json::FieldDesc& f : desc.fields) {
    std::string text = render_value(f.codec, std::string(desc.expecting) + " ." + std::string(f.key), c);
    if (c.form == Form::Canonical && f.write_rule == json::WriteRule::OmitWhenDefault) {
      auto it = registry().find(f.codec);
      if (it != registry().end() && text == it->second.default_text) continue;
    }
    members.push_back(Member{f.key, std::move(text)});
  }
  --c.depth;
  if (c.form == Form::Positional) {
    w.begin_array();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) w.comma();
      out += members[i].text;
    }
    w.end_array();
    return;
  }
  if (c.form == Form::Shuffled) std::shuffle(members.begin(), members.end(), c.layout);
  w.begin_object();
  bool first = true;
  auto sep = [&] {
    if (!first) w.comma();
    first = false;
  };
  for (const Member& m : members) {
    if (c.form == Form::Shuffled && pick(c.layout, 3) == 0) {
      sep();
      write_unknown_member(c, out);
    }
    sep();
    w.key(m.key);
    out += m.text;
  }
  if (c.form == Form::Shuffled && pick(c.layout, 2) == 0) {
    sep();
    write_unknown_member(c, out);
  }
  w.end_object();
}

// Each Entry writes through the Writer it is given; records need the underlying string for pre-rendered
// members, so the generators below render into their own string and append it.
GenFn record_gen(const json::RecordDesc& desc) {
  return [&desc](Ctx& c, json::Writer& w) {
    std::string out;
    json::Writer inner(out);
    gen_record(desc, c, inner, out);
    w.raw(out);
  };
}

GenFn data_enum_gen(const json::DataEnumDesc& desc) {
  return [&desc](Ctx& c, json::Writer& w) {
    const json::VariantDesc& v = desc.variants[pick(c.values, desc.variants.size())];
    switch (v.shape) {
      case json::VariantShape::Unit:
        w.string(v.name);
        return;
      case json::VariantShape::Newtype:
        w.begin_object();
        w.key(v.name);
        gen_value(v.content, std::string(desc.names.type_name) + "::" + std::string(v.name), c, w);
        w.end_object();
        return;
      case json::VariantShape::Struct:
        w.begin_object();
        w.key(v.name);
        record_gen(*v.body)(c, w);
        w.end_object();
        return;
    }
  };
}

GenFn internally_tagged_gen(const json::InternallyTaggedDesc& desc) {
  return [&desc](Ctx& c, json::Writer& w) {
    const json::TaggedVariantDesc& v = desc.variants[pick(c.values, desc.variants.size())];
    w.begin_object();
    w.key(desc.tag_key);
    w.string(v.name);
    if (v.body != nullptr) {
      for (const json::FieldDesc& f : v.body->fields) {
        w.comma();
        w.key(f.key);
        gen_value(f.codec, f.key, c, w);
      }
    }
    w.end_object();
  };
}

GenFn unit_enum_gen(const json::EnumDesc& desc) {
  return [&desc](Ctx& c, json::Writer& w) { w.string(desc.names[pick(c.values, desc.names.size())]); };
}

// Lists of bool are left out: no payload carries one, and std::vector<bool> has no codec.
template <class T, bool kLists = !std::is_same_v<T, bool>>
void reg_with_wrappers(GenFn gen, std::string default_text = {}) {
  registry()[&json::codec_of<T>] = Entry{gen, std::move(default_text)};
  registry()[&json::codec_of<std::optional<T>>] = Entry{[gen](Ctx& c, json::Writer& w) {
                                                           if (pick(c.values, 3) == 0) {
                                                             w.null();
                                                           } else {
                                                             gen(c, w);
                                                           }
                                                         },
                                                         "null"};
  if constexpr (kLists) {
    GenFn list = [gen](Ctx& c, json::Writer& w) {
      // Lists stay short and shallow; empty ones are common.
      const std::uint64_t n = c.depth > 2 ? 0 : pick(c.values, 4);
      ++c.depth;
      w.begin_array();
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i > 0) w.comma();
        gen(c, w);
      }
      w.end_array();
      --c.depth;
    };
    registry()[&json::codec_of<std::vector<T>>] = Entry{list, {}};
    registry()[&json::codec_of<std::optional<std::vector<T>>>] =
        Entry{[list](Ctx& c, json::Writer& w) {
                if (pick(c.values, 3) == 0) {
                  w.null();
                } else {
                  list(c, w);
                }
              },
              "null"};
  }
}

template <class T>
void reg_record() {
  reg_with_wrappers<T>(record_gen(T::json_record()));
}
template <class T>
void reg_data_enum() {
  reg_with_wrappers<T>(data_enum_gen(T::json_data_enum()));
}
template <class E>
void reg_unit_enum() {
  const json::EnumDesc& d = json_enum(E{});
  reg_with_wrappers<E>(unit_enum_gen(d), "\"" + std::string(d.names[0]) + "\"");
}
template <class T>
void reg_unit_enum_class() {
  const json::EnumDesc& d = T::json_enum();
  reg_with_wrappers<T>(unit_enum_gen(d), "\"" + std::string(d.names[0]) + "\"");
}

void build_registry() {
  if (!registry().empty()) return;
  reg_with_wrappers<std::uint32_t>([](Ctx& c, json::Writer& w) {
    w.u64(extreme_or_random<std::uint32_t>(c.values, {0, 1, std::numeric_limits<std::uint32_t>::max()}));
  });
  reg_with_wrappers<std::uint64_t>([](Ctx& c, json::Writer& w) {
    w.u64(extreme_or_random<std::uint64_t>(c.values, {0, std::numeric_limits<std::uint64_t>::max()}));
  });
  reg_with_wrappers<std::int64_t>([](Ctx& c, json::Writer& w) {
    w.i64(extreme_or_random<std::int64_t>(
        c.values, {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}));
  });
  reg_with_wrappers<bool>([](Ctx& c, json::Writer& w) { w.boolean(pick(c.values, 2) == 0); });
  reg_with_wrappers<std::string>([](Ctx& c, json::Writer& w) { w.string(random_text(c.values)); });
  reg_with_wrappers<CompactString>([](Ctx& c, json::Writer& w) { w.string(random_text(c.values)); });
  reg_with_wrappers<DesignNodeId>([](Ctx& c, json::Writer& w) { w.string(random_text(c.values)); });
  reg_with_wrappers<Uuid>([](Ctx& c, json::Writer& w) {
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(c.values());
    w.uuid(Uuid::from_bytes(b.data()));
  });
  reg_with_wrappers<hash::Digest32>([](Ctx& c, json::Writer& w) {
    hash::Digest32 d{};
    for (auto& x : d) x = static_cast<std::uint8_t>(c.values());
    w.hex(d);
  });
  reg_with_wrappers<nlohmann::json>([](Ctx& c, json::Writer& w) { w.value(random_value(c.values, 0)); });

  reg_unit_enum<ObserverVerdictKind>();
  reg_unit_enum<EndpointKind>();
  reg_unit_enum<PlanProviderKind>();
  reg_unit_enum<SenderRelation>();
  reg_unit_enum<FinishReason>();
  reg_unit_enum<TurnFailureKind>();
  reg_unit_enum<ChildRole>();
  reg_unit_enum<ConsolidationKind>();
  reg_unit_enum<ExpectedKind>();
  reg_unit_enum<TodoStatus>();
  reg_unit_enum<FileChangeKind>();
  reg_unit_enum<PermissionMode>();
  reg_unit_enum<ApprovalFloor>();
  reg_unit_enum<DesignNodeKind>();
  reg_unit_enum<DesignNodeStatus>();
  reg_unit_enum<DesignFacet>();
  reg_unit_enum<DesignProvenance>();
  reg_unit_enum<AdjudicationDecision>();
  reg_unit_enum_class<AgentRole>();
  reg_unit_enum_class<AgentType>();
  reg_unit_enum_class<WakeReason>();

  reg_record<TodoItem>();
  reg_record<RecalledHit>();
  reg_record<UrlCitation>();
  reg_record<DesignSource>();
  reg_record<OffloadRef>();
  reg_record<IsolatedWorkflowWorkspace>();
  reg_record<Risk>();
  reg_record<DesignNote>();
  reg_record<DesignNode>();
  reg_record<QuestionOption>();
  reg_record<UserQuestion>();
  reg_record<UserAnswer>();
  reg_record<Expected>();
  reg_record<BusMessage>();
  reg_record<Ruling>();

  reg_data_enum<ProjectLifecycleTransition>();
  reg_data_enum<RunOutcome>();
  reg_data_enum<ToolStatus>();
  reg_data_enum<PhaseOutcome>();
  reg_data_enum<WorkflowEndState>();
  reg_data_enum<ArtifactRef>();
  reg_data_enum<Audience>();
  reg_data_enum<HumanEscalation>();
  reg_data_enum<RulerProvenance>();
  reg_data_enum<RulingResolution>();
  reg_data_enum<PromptSource>();

  reg_with_wrappers<ReviewVerdict>(internally_tagged_gen(ReviewVerdict::json_internally_tagged()));
}

// One payload text of variant `v` in `form`; the same seed gives the same value in every form.
std::string payload_text(const VariantInfo& v, std::uint64_t seed, Form form) {
  build_registry();
  Ctx c{std::mt19937_64(seed), std::mt19937_64(seed ^ 0x9e3779b97f4a7c15ull), form};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(v.name);
  if (v.body != nullptr) {
    record_gen(*v.body)(c, w);
  } else {
    gen_value(v.content, v.name, c, w);
  }
  w.end_object();
  return out;
}

constexpr int kSamplesPerVariant = 40;

TEST(PayloadVocabulary, EveryCodecInEveryTableIsKnownToTheGenerator) {
  unregistered().clear();
  for (const VariantInfo& v : variants()) {
    for (std::uint64_t seed = 0; seed < kSamplesPerVariant; ++seed) payload_text(v, seed, Form::Canonical);
  }
  std::sort(unregistered().begin(), unregistered().end());
  unregistered().erase(std::unique(unregistered().begin(), unregistered().end()), unregistered().end());
  EXPECT_TRUE(unregistered().empty()) << "fields of unregistered types: " << ::testing::PrintToString(unregistered());
}

TEST(PayloadVocabulary, RandomValuesOfEveryVariantRoundTripToACanonicalFixedPoint) {
  std::vector<EventPayload> all;
  for (std::size_t i = 0; i < variants().size(); ++i) {
    const VariantInfo& v = variants()[i];
    for (std::uint64_t seed = 0; seed < kSamplesPerVariant; ++seed) {
      const std::string canonical = payload_text(v, seed * 131 + i, Form::Canonical);
      SCOPED_TRACE(canonical);
      auto x = EventPayload::from_json(canonical);
      ASSERT_TRUE(x.has_value()) << x.error().message();
      ASSERT_EQ(x->v.index(), i);
      auto written = x->to_json();
      ASSERT_TRUE(written.has_value()) << written.error().message();
      // Every generated value survives and comes out in the writer's own form.
      EXPECT_EQ(*written, canonical);
      auto again = EventPayload::from_json(*written);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_TRUE(*again == *x);
      EXPECT_EQ(*again->to_json(), *written);
      all.push_back(std::move(*x));
    }
  }
  // The same values as one stored list come back payload for payload.
  auto list = payload_list_to_json(all);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto back = read_payload_list(*list);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE((*back)[i] == all[i]) << "element " << i;
}

TEST(PayloadVocabulary, PositionalShuffledAndPaddedFormsReadAsTheSameValue) {
  for (std::size_t i = 0; i < variants().size(); ++i) {
    const VariantInfo& v = variants()[i];
    for (std::uint64_t seed = 0; seed < kSamplesPerVariant; ++seed) {
      const std::uint64_t s = seed * 131 + i;
      auto expected = EventPayload::from_json(payload_text(v, s, Form::Canonical));
      ASSERT_TRUE(expected.has_value()) << expected.error().message();
      for (Form form : {Form::Positional, Form::Shuffled}) {
        const std::string text = payload_text(v, s, form);
        SCOPED_TRACE(text);
        auto got = EventPayload::from_json(text);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(*got == *expected);
      }
    }
  }
}

// --- corrupted texts --------------------------------------------------------------------------------------

std::string mutate(std::string text, std::mt19937_64& g, const std::vector<std::string>& donors) {
  static constexpr std::string_view kBytes = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff\xed";
  const std::uint64_t steps = 1 + pick(g, 3);
  for (std::uint64_t s = 0; s < steps && !text.empty(); ++s) {
    const std::size_t at = pick(g, text.size());
    switch (pick(g, 7)) {
      case 0: text[at] = kBytes[pick(g, kBytes.size())]; break;
      case 1: text.erase(at, 1 + pick(g, 8)); break;
      case 2: text.insert(at, 1, kBytes[pick(g, kBytes.size())]); break;
      case 3: text.resize(at); break;
      case 4: {
        const std::size_t len = 1 + pick(g, std::min<std::size_t>(16, text.size() - at));
        text.insert(at, text.substr(at, len));
        break;
      }
      case 5: {
        const std::string& d = donors[pick(g, donors.size())];
        const std::size_t from = pick(g, d.size());
        text.insert(at, d.substr(from, 1 + pick(g, 40)));
        break;
      }
      default: text[at] = static_cast<char>(g()); break;
    }
  }
  return text;
}

TEST(PayloadVocabulary, CorruptedTextsFailCleanlyOrReencodeCanonically) {
  std::vector<std::string> seeds;
  for (std::size_t i = 0; i < variants().size(); ++i) {
    for (std::uint64_t s = 0; s < 4; ++s) {
      seeds.push_back(payload_text(variants()[i], 7000 + s * 97 + i, s % 2 == 0 ? Form::Canonical : Form::Shuffled));
    }
  }
  std::mt19937_64 g(20261216);
  int decoded = 0;
  int refused = 0;
  for (int n = 0; n < 10000; ++n) {
    const std::string text = mutate(seeds[pick(g, seeds.size())], g, seeds);
    auto x = EventPayload::from_json(text);
    auto stored = decode_stored_payload(text);  // the row decoder's fallback must hold up as well
    if (!x) {
      ++refused;
      EXPECT_FALSE(x.error().message().empty());
      if (stored) {
        EXPECT_TRUE(std::holds_alternative<payload::Unrecognized>(stored->payload.v)) << text;
      }
      continue;
    }
    ++decoded;
    SCOPED_TRACE(text);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->payload == *x);
    auto written = x->to_json();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto again = EventPayload::from_json(*written);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(*again == *x);
    EXPECT_EQ(*again->to_json(), *written);
  }
  RecordProperty("decoded", decoded);
  RecordProperty("refused", refused);
  // Both outcomes must be well represented, or the run proves little.
  EXPECT_GT(decoded, 500);
  EXPECT_GT(refused, 5000);
}

}  // namespace corvane::events::payload_vocabulary_test
