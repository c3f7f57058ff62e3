// Memory payloads: exact texts with every absent value written as null, key order kept whatever order a
// stored text had, and the refusals of hashes, counts and consolidation kinds.
#include <string>

#include <gtest/gtest.h>

#include "events/payload_check.h"

namespace corvane::events::payloads_memory_test {

using payload_check::counting_digest;
using payload_check::Golden;
using payload_check::kCountingHex;

const std::string MH = std::string(kCountingHex);

RecalledHit sample_hit() {
  return RecalledHit{-3, "remember\nthis", "long", "project:p", std::nullopt, "implementer", "operator:main",
                     "fact", 1700000000000000};
}

TEST(MemoryPayloads, GoldenTexts) {
  payload_check::run_golden({
      Golden{{payload::MemoryAppended{9223372036854775807, counting_digest(), "user", "fact", "s-1", std::nullopt,
                                      std::nullopt}},
             "memory.appended",
             R"({"MemoryAppended":{"entry_id":9223372036854775807,"content_hash":")" + MH +
                 R"(","scope":"user","kind":"fact","session_id":"s-1","source_event_log":null,"source_event_seq":null}})"},
      Golden{{payload::MemoryAppended{-9223372036854775807 - 1, counting_digest(), "role:leader", "k", "s", "task/x",
                                      42}},
             "memory.appended",
             R"({"MemoryAppended":{"entry_id":-9223372036854775808,"content_hash":")" + MH +
                 R"(","scope":"role:leader","kind":"k","session_id":"s","source_event_log":"task/x","source_event_seq":42}})"},
      Golden{{payload::MemoryRecallPerformed{counting_digest(), {}, "project:p", "e1", "r1", true}},
             "memory.recall.performed",
             R"({"MemoryRecallPerformed":{"query_hash":")" + MH +
                 R"(","hits":[],"scope_filter":"project:p","embed_call_id":"e1","rerank_call_id":"r1","degraded":true}})"},
      Golden{{payload::MemoryRecallPerformed{counting_digest(), {7, -1, 7}, "", "", "", false}},
             "memory.recall.performed",
             R"({"MemoryRecallPerformed":{"query_hash":")" + MH +
                 R"(","hits":[7,-1,7],"scope_filter":"","embed_call_id":"","rerank_call_id":"","degraded":false}})"},
      Golden{{payload::MemoryRecalled{{"<memory>\n- a\n</memory>"}, {sample_hit()}}}, "memory.recalled",
             R"({"MemoryRecalled":{"lines":["<memory>\n- a\n</memory>"],"hits":[{"entry_id":-3,"content":"remember\nthis","tier":"long","scope":"project:p","category":null,"actor_role":"implementer","prompt_source":"operator:main","kind":"fact","event_ts_micros":1700000000000000}]}})"},
      Golden{{payload::MemoryRecalled{}}, "memory.recalled", R"({"MemoryRecalled":{"lines":[],"hits":[]}})"},
      Golden{{payload::OperatorMemoryAuthored{5, "user", "preference", counting_digest()}}, "memory.operator.authored",
             R"({"OperatorMemoryAuthored":{"entry_id":5,"scope":"user","category":"preference","content_hash":")" + MH +
                 R"("}})"},
      Golden{{payload::PreConsolidatorClaimed{"cl", "w", 10, 20}}, "memory.pre_consolidator.claimed",
             R"({"PreConsolidatorClaimed":{"claim_id":"cl","worker_id":"w","short_id_lo":10,"short_id_hi":20}})"},
      Golden{{payload::ConsolidationRequested{ConsolidationKind::Pre, "project:p", "cl"}},
             "memory.consolidation.requested",
             R"({"ConsolidationRequested":{"kind":"Pre","project_scope":"project:p","claim_id":"cl"}})"},
      Golden{{payload::ConsolidationRequested{ConsolidationKind::Final, "project:p", std::nullopt}},
             "memory.consolidation.requested",
             R"({"ConsolidationRequested":{"kind":"Final","project_scope":"project:p","claim_id":null}})"},
      Golden{{payload::ConsolidationDraftEmitted{"d", "cl", "lesson", "user", counting_digest()}},
             "memory.consolidation.draft.emitted",
             R"({"ConsolidationDraftEmitted":{"draft_id":"d","claim_id":"cl","category":"lesson","scope":"user","content_hash":")" +
                 MH + R"("}})"},
      Golden{{payload::ConsolidationFinalized{"dr", 0, 4294967295u, "c9"}}, "memory.consolidation.finalized",
             R"({"ConsolidationFinalized":{"drain_id":"dr","produced_long_count":0,"superseded_long_count":4294967295,"llm_call_id":"c9"}})"},
      Golden{{payload::ConsolidationAborted{std::nullopt, std::nullopt, "empty short batch"}},
             "memory.consolidation.aborted",
             R"({"ConsolidationAborted":{"claim_id":null,"drain_id":null,"reason":"empty short batch"}})"},
      Golden{{payload::ConsolidationAborted{"cl", std::nullopt, "r"}}, "memory.consolidation.aborted",
             R"({"ConsolidationAborted":{"claim_id":"cl","drain_id":null,"reason":"r"}})"},
  });
}

TEST(MemoryPayloads, StoredKeyOrderDoesNotSurviveAWrite) {
  auto p = EventPayload::from_json(R"({"MemoryAppended":{"session_id":"s","kind":"k","scope":"u","content_hash":")" +
                                   MH + R"(","entry_id":1}})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p->to_json(), R"({"MemoryAppended":{"entry_id":1,"content_hash":")" + MH +
                               R"(","scope":"u","kind":"k","session_id":"s","source_event_log":null,"source_event_seq":null}})");
}

TEST(MemoryPayloads, Refusals) {
  std::string g_at_10 = MH;
  g_at_10[10] = 'g';
  payload_check::run_reads({
      {R"({"MemoryRecallPerformed":{"query_hash":")" + MH +
           R"(","scope_filter":"","embed_call_id":"","rerank_call_id":"","degraded":false}})",
       "missing field `hits` at line 1 column 180"},
      {R"({"ConsolidationRequested":{"kind":"pre","project_scope":"p"}})", "unknown variant `pre`, expected `Pre` or `Final` at line 1 column 39"},
      {R"({"ConsolidationRequested":{"claim_id":"c"}})", "missing field `kind` at line 1 column 42"},
      {R"({"ConsolidationRequested":["Final","p"]})", "invalid length 2, expected struct variant EventPayload::ConsolidationRequested with 3 elements at line 1 column 39"},
      {R"({"ConsolidationRequested":{"kind":"Final","project_scope":"p","claim_id":null,"claim_id":"c"}})", "duplicate field `claim_id` at line 1 column 88"},
      {R"({"ConsolidationAborted":{"claim_id":"c"}})", "missing field `reason` at line 1 column 40"},
      {R"({"ConsolidationFinalized":{"drain_id":"d","produced_long_count":-1,"superseded_long_count":0,"llm_call_id":"c"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 66"},
      {R"({"ConsolidationFinalized":{"drain_id":"d","produced_long_count":1.0,"superseded_long_count":0,"llm_call_id":"c"}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 67"},
      {R"({"ConsolidationDraftEmitted":["d","c","k","s",")" + g_at_10 + R"("]})", "Invalid character 'g' at position 10 at line 1 column 112"},
      {R"({"OperatorMemoryAuthored":{"entry_id":9223372036854775808,"scope":"u","category":"c","content_hash":")" + MH +
           R"("}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 57"},
      {R"({"MemoryRecalled":{"lines":["a"],"hits":[{"entry_id":1}]}})", "missing field `content` at line 1 column 55"},
      {R"({"MemoryRecalled":{"hits":[]}})", "missing field `lines` at line 1 column 29"},
      {R"({"MemoryAppended":"x"})", "invalid type: string \"x\", expected struct variant EventPayload::MemoryAppended at line 1 column 21"},
  });
  payload_check::expect_reads_as(R"({"ConsolidationRequested":{"kind":{"Pre":null},"project_scope":"p","confidence":0.5}})",
                                 {payload::ConsolidationRequested{ConsolidationKind::Pre, "p", std::nullopt}});
}

}  // namespace corvane::events::payloads_memory_test
