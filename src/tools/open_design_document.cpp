#include "tools/open_design_document.h"

#include "tools/catalogue.h"
#include "tools/schemas.h"

namespace corvane::tools {

OpenDesignDocument::OpenDesignDocument()
    : schema_(schema::open_design_document()) {}

std::string_view OpenDesignDocument::description() const { return catalogue::description("OpenDesignDocument"); }

core::GateSubject OpenDesignDocument::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> OpenDesignDocument::call(nlohmann::json, const core::ToolContext&,
                                                           async::CancellationToken) const {
  // The schema forbids arguments, but a call that brings some is still served: there is nothing to misread.
  auto out = core::ToolOutput::inline_text(
      "Opened a fresh design document \u2014 the canvas is now empty; author the new design into it.");
  out.opens_design_document = true;
  co_return out;
}

}  // namespace corvane::tools
