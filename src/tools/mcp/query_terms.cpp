#include "tools/mcp/query_terms.h"

#include <unicode/ustring.h>

#include "base/utf8.h"

namespace corvane::tools::mcp::query_terms {

std::string lower(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  bool ascii = true;
  for (char c : valid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out = valid;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  // Full mappings may lengthen the text ("İ" is two code units lower-cased): ask for the size first.
  status = U_ZERO_ERROR;
  const std::int32_t lowered_units = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::u16string lowered(static_cast<std::size_t>(lowered_units), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lowered.data(), lowered_units, wide.data(), units, "", &status);
  if (U_FAILURE(status)) return valid;

  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lowered.data(), lowered_units, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

std::vector<std::string> split(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < query.size()) {
    const auto seq = utf8::decode_at(query, i);
    const std::size_t step = seq.length != 0 ? seq.length : seq.bad;
    const bool space = seq.length != 0 && utf8::is_white_space(seq.code_point);
    if (space && start != std::string_view::npos) {
      terms.push_back(lower(query.substr(start, i - start)));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step;
  }
  if (start != std::string_view::npos) terms.push_back(lower(query.substr(start)));
  return terms;
}

bool all_occur(const std::vector<std::string>& terms, std::string_view lowered) {
  for (const auto& t : terms)
    if (lowered.find(t) == std::string_view::npos) return false;
  return true;
}

}  // namespace corvane::tools::mcp::query_terms
