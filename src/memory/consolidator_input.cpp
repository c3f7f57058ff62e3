#include "memory/consolidator_input.h"

#include "base/json/roads.h"
#include "base/json/writer.h"

namespace corvane::memory {

namespace {

// The byte offset just past the first `limit` characters of valid UTF-8 `text`, and the character count
// (stopping early once it is known to exceed `limit`).
struct Cut {
  std::size_t bytes_at_limit = 0;
  std::size_t chars = 0;
};
Cut count_chars(std::string_view text, std::size_t limit) {
  Cut cut;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (cut.chars == limit) cut.bytes_at_limit = i;
    ++cut.chars;
  }
  if (cut.chars <= limit) cut.bytes_at_limit = text.size();
  return cut;
}

void write_clipped(json::Writer& w, std::string_view content) {
  const Cut cut = count_chars(content, SHORT_ROW_INPUT_CHARS);
  if (cut.chars <= SHORT_ROW_INPUT_CHARS) {
    w.string(content);
    return;
  }
  std::string clipped(content.substr(0, cut.bytes_at_limit));
  clipped += "\n[truncated: ";
  clipped += std::to_string(cut.chars - SHORT_ROW_INPUT_CHARS);
  clipped += " of ";
  clipped += std::to_string(cut.chars);
  clipped += " characters omitted]";
  w.string(clipped);
}

// Members are written in key byte order by hand; the writer keeps the float layout and escapes of every
// other document, and pretty() lays the compact text out.
void member(json::Writer& w, bool& first, std::string_view key) {
  if (!first) w.comma();
  first = false;
  w.key(key);
}

}  // namespace

std::string pre_consolidator_input(std::string_view project_scope, std::span<const ClaimedShortRow> rows) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  bool top = true;
  member(w, top, "project_scope");
  w.string(project_scope);
  member(w, top, "short_rows");
  w.begin_array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) w.comma();
    w.begin_object();
    bool first = true;
    member(w, first, "content");
    write_clipped(w, r.content);
    member(w, first, "id");
    w.i64(r.id);
    member(w, first, "kind");
    w.string(r.kind);
    member(w, first, "prompt_source");
    if (r.prompt_source) {
      w.string(*r.prompt_source);
    } else {
      w.null();
    }
    member(w, first, "scope");
    w.string(r.scope);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return json::pretty(out);
}

std::string final_pass_input(std::string_view project_scope, std::span<const PendingDraft> drafts,
                             std::string_view existing_long_index) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  bool top = true;
  member(w, top, "existing_long_index");
  w.string(existing_long_index);
  member(w, top, "pending_drafts");
  w.begin_array();
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto& d = drafts[i];
    if (i) w.comma();
    w.begin_object();
    bool first = true;
    member(w, first, "category");
    w.string(d.category);
    member(w, first, "confidence");
    w.f64(d.confidence);  // null when not finite
    member(w, first, "content");
    w.string(d.content);
    member(w, first, "covers_short_ids");
    w.begin_array();
    for (std::size_t k = 0; k < d.covers_short_ids.size(); ++k) {
      if (k) w.comma();
      w.i64(d.covers_short_ids[k]);
    }
    w.end_array();
    member(w, first, "draft_id");
    w.string(d.draft_id);
    member(w, first, "scope");
    w.string(d.scope);
    w.end_object();
  }
  w.end_array();
  member(w, top, "project_scope");
  w.string(project_scope);
  w.end_object();
  return json::pretty(out);
}

}  // namespace corvane::memory
