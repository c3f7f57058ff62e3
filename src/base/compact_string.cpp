#include "base/compact_string.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane {

CompactString::CompactString(std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    std::memcpy(rep_.bytes, text.data(), text.size());
    rep_.bytes[23] = static_cast<char>(kInlineCapacity - text.size());
    return;
  }
  void* block = ::operator new(sizeof(Shared) + text.size());
  auto* shared = new (block) Shared{};
  shared->refs.store(1, std::memory_order_relaxed);
  std::memcpy(shared->text(), text.data(), text.size());
  rep_.heap.shared = shared;
  rep_.heap.size = text.size();
  rep_.heap.tag = static_cast<char>(kHeapTag);
}

CompactString::CompactString(const CompactString& other) noexcept : rep_(other.rep_) {
  if (!is_inline()) rep_.heap.shared->refs.fetch_add(1, std::memory_order_relaxed);
}

CompactString::CompactString(CompactString&& other) noexcept : rep_(other.rep_) { other.clear_inline(); }

CompactString& CompactString::operator=(const CompactString& other) noexcept {
  if (this == &other) return *this;
  if (!other.is_inline()) other.rep_.heap.shared->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  rep_ = other.rep_;
  return *this;
}

CompactString& CompactString::operator=(CompactString&& other) noexcept {
  if (this == &other) return *this;
  release();
  rep_ = other.rep_;
  other.clear_inline();
  return *this;
}

void CompactString::release() noexcept {
  if (is_inline()) return;
  Shared* shared = rep_.heap.shared;
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    shared->~Shared();
    ::operator delete(shared);
  }
  clear_inline();
}

}  // namespace corvane
