#include "core/child_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_summary.h"
#include "events/offload.h"
#include "testkit/temp_dir.h"

namespace corvane_child_report_test {

using namespace corvane;
using core::ChildReport;
using core::SessionExit;

const Uuid kTask = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

ChildReport report(SessionExit outcome) {
  ChildReport r;
  r.outcome = std::move(outcome);
  r.child.handle = "kit-12345";
  r.child.task_id = kTask;
  r.child.agent_type = events::AgentType::Explorer;
  return r;
}

TEST(SubagentNotice, OneWordingPerOutcome) {
  const std::string first = "Your subagent `kit-12345` (task 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b) ";
  const std::string stopped = "\nIt stopped before producing a final answer.";
  struct Case {
    std::string name;
    ChildReport report;
    std::string text;
  };
  std::vector<Case> cases{
      {"completed without artifacts", report({SessionExit::Completed{}}), first + "completed.\nIt returned no artifacts."},
      {"cancelled", report({SessionExit::Cancelled{}}), first + "was cancelled before finishing." + stopped},
      {"suspended", report({SessionExit::Suspended{}}),
       first + "reported Suspended, which only a persistent session reaches \u2014 a one-shot child cannot hibernate." +
           stopped},
      {"awaiting human", report({SessionExit::AwaitingHuman{}}),
       first + "halted awaiting human input, which a one-shot child cannot reach \u2014 resolve it yourself." + stopped},
      {"escalated", report({SessionExit::Escalated{"needs a key"}}), first + "escalated to you: needs a key" + stopped},
      {"failed", report({SessionExit::Failed{}}), first + "failed on its own terms." + stopped},
  };
  {
    auto r = report({SessionExit::Cancelled{}});
    r.memory_summary = "learned X";
    cases.push_back({"cancelled with a memory summary", r,
                     first + "was cancelled before finishing." + stopped + "\n\n<memory_summary>\nlearned X\n</memory_summary>"});
  }
  {
    auto r = report({SessionExit::Completed{}});
    r.memory_summary = "";
    r.artifacts = {events::ArtifactRef{events::ArtifactRef::Path{CompactString("out/report.md")}},
                   events::ArtifactRef{events::ArtifactRef::Offload{events::OffloadRef{"blake3-ab", 5120, "Summary"}}}};
    cases.push_back({"completed with a path, an offload and an empty summary", r,
                     first + "completed.\nArtifacts returned (2):\n  1. file: out/report.md\n  2. offloaded result \u2014 "
                             "offload_ref \"blake3-ab\" (5120 bytes; page the full content with Retrieve) \u2014 preview: "
                             "Summary\n\n<memory_summary>\n\n</memory_summary>"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::memory_summary::subagent_notice(c.report.child.handle, c.report), c.text);
  }
}

class Receiver final : public core::ChildReportReceiver {
 public:
  void deliver(core::ChildDelivery d) override { got.push_back(std::move(d)); }
  std::vector<core::ChildDelivery> got;
};

struct SinkRig {
  testkit::TempDir dir{"corvane-core-child"};
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  core::ChildOutputSink sink;
  SinkRig() {
    sink.parent_scope_dir = dir.path();
    sink.child = report({SessionExit::Completed{}}).child;
    sink.receiver = receiver;
  }
  const ChildReport& last() { return std::get<ChildReport>(receiver->got.back()); }
};

TEST(RehomeChildOutput, StoresTheTrimmedAnswerOnce) {
  SinkRig rig;
  core::run::rehome_child_output(rig.sink, std::string(" \n\u00a0Found it.\n\t "), std::vector<std::string>{"n"},
                                 std::string("sum"));
  const ChildReport first = rig.last();
  ASSERT_EQ(first.artifacts.size(), 1u);
  const auto& ref = std::get<events::ArtifactRef::Offload>(first.artifacts[0].v).offload;
  EXPECT_EQ(ref.size_bytes, 9u);  // "Found it."
  EXPECT_EQ(events::offload::load(rig.dir.path(), ref.offload_ref).value(), "Found it.");
  EXPECT_EQ(first.notes, (std::vector<std::string>{"n"}));
  EXPECT_EQ(first.memory_summary, "sum");
  EXPECT_EQ(first.outcome, SessionExit{SessionExit::Completed{}});
  EXPECT_EQ(first.child, rig.sink.child);

  // A second child with a byte-identical answer re-homes to the same blob.
  core::run::rehome_child_output(rig.sink, std::string("Found it."), std::nullopt, std::nullopt);
  EXPECT_EQ(std::get<events::ArtifactRef::Offload>(rig.last().artifacts[0].v).offload.offload_ref, ref.offload_ref);
  EXPECT_EQ(core::memory_summary::subagent_notice("kit-12345", rig.last()),
            "Your subagent `kit-12345` (task 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b) completed.\nArtifacts returned "
            "(1):\n  1. offloaded result \u2014 offload_ref \"" + ref.offload_ref +
                "\" (9 bytes; page the full content with Retrieve) \u2014 preview: Found it.");
}

TEST(RehomeChildOutput, BlankOrAbsentAnswerReturnsNoArtifacts) {
  SinkRig rig;
  for (std::optional<std::string> answer : {std::optional<std::string>(" \n \n"), std::optional<std::string>()}) {
    core::run::rehome_child_output(rig.sink, answer, std::nullopt, std::nullopt);
    EXPECT_TRUE(rig.last().artifacts.empty());
    EXPECT_EQ(core::memory_summary::subagent_notice("kit-12345", rig.last()),
              "Your subagent `kit-12345` (task 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b) completed.\nIt returned no "
              "artifacts.");
  }
  EXPECT_FALSE(std::filesystem::exists(events::offload::store_dir(rig.dir.path())));
}

TEST(RehomeChildOutput, StoreFailureDeliversTheFailureRecord) {
  SinkRig rig;
  // The store folder's place is taken by a file: nothing can be stored under it.
  testkit::write_file(events::offload::store_dir(rig.dir.path()), "not a folder");
  core::run::rehome_child_output(rig.sink, std::string("answer"), std::vector<std::string>{"n"}, std::string("s"));
  ASSERT_EQ(rig.receiver->got.size(), 1u);
  const auto* failure = std::get_if<core::ChildFailure>(&rig.receiver->got[0]);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->error.starts_with("re-homing child output: ")) << failure->error;
  EXPECT_EQ(failure->child, rig.sink.child);
}

TEST(AgentKindName, BuiltInAndCustom) {
  EXPECT_EQ((core::AgentKind{events::AgentType::UiDesigner}).as_str(), "ui-designer");
  EXPECT_EQ((core::AgentKind{events::AgentType::AllRounder}).as_str(), "all-rounder");
  EXPECT_EQ((core::AgentKind{core::AgentKind::Custom{"my-reviewer"}}).as_str(), "my-reviewer");
}

}  // namespace corvane_child_report_test
