#include "runtime/pause_scope.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace corvane::runtime {

std::string PauseScope::debug() const {
  struct Text {
    std::string operator()(const Global&) const { return "Global"; }
    std::string operator()(const Project& p) const { return "Project(" + p.project.to_string() + ")"; }
    std::string operator()(const Workflow& w) const {
      return "Workflow(" + w.workflow.str() + ", " + w.project.to_string() + ")";
    }
    std::string operator()(const Session& s) const { return "Session(" + s.handle.str() + ")"; }
  };
  return std::visit(Text{}, v);
}

namespace {

std::strong_ordering bytes_order(const Uuid& a, const Uuid& b) {
  int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size());
  return c <=> 0;
}

// Byte order of texts: std::string_view compares with char_traits<char>, whose compare is memcmp-like
// (unsigned bytes), so a prefix sorts first and bytes above 0x7F sort after ASCII.
std::strong_ordering text_order(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

}  // namespace

std::strong_ordering scope_order(const PauseScope& a, const PauseScope& b) {
  if (auto c = a.v.index() <=> b.v.index(); c != 0) return c;
  if (const auto* p = std::get_if<PauseScope::Project>(&a.v)) return bytes_order(p->project, std::get<PauseScope::Project>(b.v).project);
  if (const auto* w = std::get_if<PauseScope::Workflow>(&a.v)) {
    const auto& o = std::get<PauseScope::Workflow>(b.v);
    if (auto c = bytes_order(w->project, o.project); c != 0) return c;
    return text_order(w->workflow, o.workflow);
  }
  if (const auto* s = std::get_if<PauseScope::Session>(&a.v))
    return text_order(s->handle, std::get<PauseScope::Session>(b.v).handle);
  return std::strong_ordering::equal;
}

std::size_t PauseScopeHash::operator()(const PauseScope& s) const noexcept {
  std::size_t h = s.v.index() * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::size_t x) { h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  if (const auto* p = std::get_if<PauseScope::Project>(&s.v)) mix(std::hash<Uuid>{}(p->project));
  if (const auto* w = std::get_if<PauseScope::Workflow>(&s.v)) {
    mix(std::hash<Uuid>{}(w->project));
    mix(std::hash<std::string_view>{}(w->workflow.view()));
  }
  if (const auto* x = std::get_if<PauseScope::Session>(&s.v)) mix(std::hash<std::string_view>{}(x->handle.view()));
  return h;
}

}  // namespace corvane::runtime
