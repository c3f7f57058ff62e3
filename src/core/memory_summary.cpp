#include "core/memory_summary.h"

#include <variant>

#include "core/child_report.h"

namespace corvane::core::memory_summary {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

struct Wording {
  std::string_view status;
  std::string tail;
};

Wording wording(const SessionExit& exit) {
  return std::visit(
      Overload{
          [](const SessionExit::Completed&) { return Wording{"completed", "."}; },
          [](const SessionExit::Cancelled&) { return Wording{"was cancelled before finishing", "."}; },
          [](const SessionExit::Suspended&) {
            return Wording{
                "reported Suspended, which only a persistent session reaches \u2014 a one-shot child cannot "
                "hibernate",
                "."};
          },
          [](const SessionExit::AwaitingHuman&) {
            return Wording{"halted awaiting human input, which a one-shot child cannot reach",
                           " \u2014 resolve it yourself."};
          },
          [](const SessionExit::Escalated& e) { return Wording{"escalated to you", ": " + e.summary}; },
          [](const SessionExit::Failed&) { return Wording{"failed on its own terms", "."}; },
      },
      exit.v);
}

}  // namespace

std::string wrap_block(std::string_view text) {
  std::string out = "<memory_summary>\n";
  out += text;
  out += "\n</memory_summary>";
  return out;
}

std::string artifacts_text(std::span<const events::ArtifactRef> artifacts) {
  if (artifacts.empty()) return "It returned no artifacts.";
  std::string out = "Artifacts returned (" + std::to_string(artifacts.size()) + "):";
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    out += "\n  ";
    out += std::to_string(i + 1);
    out += ". ";
    if (const auto* path = std::get_if<events::ArtifactRef::Path>(&artifacts[i].v)) {
      out += "file: ";
      out += path->path.view();
    } else {
      const auto& o = std::get<events::ArtifactRef::Offload>(artifacts[i].v).offload;
      out += "offloaded result \u2014 offload_ref \"";
      out += o.offload_ref;
      out += "\" (";
      out += std::to_string(o.size_bytes);
      out += " bytes; page the full content with Retrieve) \u2014 preview: ";
      out += o.preview;
    }
  }
  return out;
}

std::string subagent_notice(std::string_view handle, const ChildReport& report) {
  const Wording w = wording(report.outcome);
  std::string out = "Your subagent `";
  out += handle;
  out += "` (task ";
  out += report.child.task_id.to_string();
  out += ") ";
  out += w.status;
  out += w.tail;
  out += '\n';
  if (std::holds_alternative<SessionExit::Completed>(report.outcome.v)) {
    out += artifacts_text(report.artifacts);
  } else {
    out += "It stopped before producing a final answer.";
  }
  if (report.memory_summary) {
    out += "\n\n";
    out += wrap_block(*report.memory_summary);
  }
  return out;
}

}  // namespace corvane::core::memory_summary
