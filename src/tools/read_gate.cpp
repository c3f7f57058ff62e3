#include "tools/read_gate.h"

namespace corvane::tools::read_gate {

std::string withheld_paths_note(std::uint64_t denied, std::uint64_t needs_approval) {
  std::string out;
  if (denied > 0) {
    out += "\n\n(" + std::to_string(denied) + " path" + (denied == 1 ? " was" : "s were") +
           " withheld by an operator rule and not read.)";
  }
  if (needs_approval > 0) {
    const bool one = needs_approval == 1;
    out += "\n\n(" + std::to_string(needs_approval) + " path" +
           (one ? " needs approval to read and was" : "s need approval to read and were") + " withheld; read " +
           (one ? "it" : "one") + " directly to request approval.)";
  }
  return out;
}

}  // namespace corvane::tools::read_gate
