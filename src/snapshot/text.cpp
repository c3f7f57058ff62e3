#include "snapshot/text.h"

#include "base/utf8.h"

namespace corvane::snapshot::text {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string utf8_lossy(std::string_view bytes) { return utf8::lossy(bytes); }

std::string_view trim_unicode(std::string_view s) { return utf8::trim_white_space(s); }

std::vector<std::string> split_nul(std::string_view bytes) { return split_nul_raw(utf8_lossy(bytes)); }

std::vector<std::string> split_nul_raw(std::string_view bytes) {
  std::vector<std::string> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto cut = rest.find('\0');
    std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace corvane::snapshot::text
