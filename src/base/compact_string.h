#pragma once
// An immutable UTF-8 text for ids, handles, names and short reasons: up to 23 bytes are held inline, longer
// text in one shared, reference-counted buffer, so copying never copies more than 23 bytes of text.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class CompactString {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  CompactString() noexcept { clear_inline(); }
  CompactString(std::string_view text);  // NOLINT: converting, like std::string
  CompactString(const char* text) : CompactString(std::string_view(text)) {}
  CompactString(const std::string& text) : CompactString(std::string_view(text)) {}
  CompactString(const CompactString& other) noexcept;
  CompactString(CompactString&& other) noexcept;
  CompactString& operator=(const CompactString& other) noexcept;
  CompactString& operator=(CompactString&& other) noexcept;
  ~CompactString() { release(); }

  std::string_view view() const noexcept {
    return is_inline() ? std::string_view(rep_.bytes, inline_size()) : std::string_view(rep_.heap.shared->text(),
                                                                                         rep_.heap.size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  // True when the text lives in a shared buffer (longer than kInlineCapacity).
  bool is_shared() const noexcept { return !is_inline(); }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CompactString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactString& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactString& a, const CompactString& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct Shared {
    std::atomic<std::uint32_t> refs;
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr unsigned char kHeapTag = 0xFF;

  bool is_inline() const noexcept { return static_cast<unsigned char>(rep_.bytes[23]) != kHeapTag; }
  std::size_t inline_size() const noexcept { return kInlineCapacity - static_cast<unsigned char>(rep_.bytes[23]); }
  void clear_inline() noexcept {
    rep_.bytes[0] = '\0';
    rep_.bytes[23] = static_cast<char>(kInlineCapacity);
  }
  void release() noexcept;

  union Rep {
    // Inline: the text, then in the last byte (23 - size), so a full 23-byte text ends in a zero byte.
    char bytes[24];
    struct {
      Shared* shared;
      std::size_t size;
      char pad[7];
      char tag;
    } heap;
  } rep_;
};

static_assert(sizeof(CompactString) == 24);

}  // namespace corvane

template <>
struct std::hash<corvane::CompactString> {
  std::size_t operator()(const corvane::CompactString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
