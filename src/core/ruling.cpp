#include "core/ruling.h"

namespace corvane::core::ruling {

std::string ruler_label(const events::RulerProvenance& ruler) {
  struct Text {
    std::string operator()(const events::RulerProvenance::Operator&) const { return "the operator"; }
    std::string operator()(const events::RulerProvenance::Agent& a) const {
      std::string out = "your supervisor ";
      out += a.handle.view();
      out += " (";
      out += a.role.as_str();
      out += ')';
      return out;
    }
    std::string operator()(const events::RulerProvenance::Corvane&) const { return "the corvane"; }
  };
  return std::visit(Text{}, ruler.v);
}

bool same_channel(const events::RulerProvenance& a, const events::RulerProvenance& b) { return a == b; }

}  // namespace corvane::core::ruling
