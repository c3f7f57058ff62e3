#include "net/url.h"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace corvane::net {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii::to_lower(c) - 'a' + 10;
}
bool is_slash(char c) { return c == '/' || c == '\\'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The percent-encode sets of the standard, as predicates over bytes (every byte >= 0x7F is encoded).
enum class EncodeSet { fragment, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '|';
}

void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::unexpected<UrlError> fail(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

// --- IPv4 -------------------------------------------------------------------------------------------

// One part of an IPv4 host in decimal, "0x" hex or leading-zero octal. Values past 2^32 are capped
// (they fail later either way).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// --- IPv6 -------------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (p < end && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < end) {
        int v4piece = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= end || !is_digit(in[p])) return std::nullopt;
        while (p < end && is_digit(in[p])) {
          int number = in[p] - '0';
          if (v4piece == -1) v4piece = number;
          else if (v4piece == 0) return std::nullopt;
          else v4piece = v4piece * 10 + number;
          if (v4piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static constexpr std::string_view lower = "0123456789abcdef";
    char buf[4];
    int n = 0;
    unsigned v = a[i];
    do {
      buf[n++] = lower[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- domains ----------------------------------------------------------------------------------------

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lowered = ascii::to_lower(domain);
    bool punycode = false;
    for (auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lowered;
  }
  if (!utf8::is_valid(domain)) return fail("invalid international domain name");

  UErrorCode status = U_ZERO_ERROR;
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return fail("invalid international domain name");
  if (domain.size() > 65536) return fail("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    // Some code points map to long sequences: ask again with the length ICU reported.
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Length rules and hyphen placement are not part of the URL standard's (non-strict) domain check.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0)
    return fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

struct UrlParser {
  // Fills `url` from `host` text (between the authority's "@" and its port).
  static std::expected<void, UrlError> parse_host(std::string_view text, Url& url) {
    if (text.empty()) return fail("empty host");
    if (text.front() == '[') {
      if (text.back() != ']' || text.size() < 2) return fail("invalid IPv6 address");
      auto pieces = parse_ipv6(text.substr(1, text.size() - 2));
      if (!pieces) return fail("invalid IPv6 address");
      std::array<std::uint8_t, 16> bytes{};
      for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i]);
      }
      url.host_kind_ = Url::HostKind::ipv6;
      url.ip_ = IpAddress::v6(bytes);
      url.host_ = serialise_ipv6(*pieces);
      return {};
    }
    std::string decoded = percent_decode(text);
    auto ascii_domain = domain_to_ascii(decoded);
    if (!ascii_domain) return std::unexpected(ascii_domain.error());
    if (ascii_domain->empty()) return fail("empty host");
    for (char c : *ascii_domain)
      if (forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid domain character");
    if (ends_in_a_number(*ascii_domain)) {
      auto v4 = parse_ipv4(*ascii_domain);
      if (!v4) return fail("invalid IPv4 address");
      url.host_kind_ = Url::HostKind::ipv4;
      url.ip_ = IpAddress::v4(*v4);
      url.host_ = url.ip_.to_string();
      return {};
    }
    url.host_kind_ = Url::HostKind::domain;
    url.host_ = std::move(*ascii_domain);
    return {};
  }

  // `rest` is everything after "scheme:".
  static std::expected<Url, UrlError> parse_after_scheme(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme_ = std::move(scheme);
    std::size_t i = 0;
    while (i < rest.size() && is_slash(rest[i])) ++i;
    rest.remove_prefix(i);
    std::size_t auth_end = 0;
    while (auth_end < rest.size() && !is_slash(rest[auth_end]) && rest[auth_end] != '?' && rest[auth_end] != '#')
      ++auth_end;
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = rest.substr(auth_end);

    std::string_view hostport = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return fail("empty host");
      auto colon = userinfo.find(':');
      percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo, url.username_);
      if (colon != std::string_view::npos) percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo, url.password_);
    }
    std::size_t split = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < hostport.size(); ++k) {
      if (hostport[k] == '[') in_brackets = true;
      else if (hostport[k] == ']') in_brackets = false;
      else if (hostport[k] == ':' && !in_brackets) {
        split = k;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, split);
    if (host_text.empty()) return fail("empty host");
    if (auto host = parse_host(host_text, url); !host) return std::unexpected(host.error());
    if (split != std::string_view::npos) {
      std::string_view port_text = hostport.substr(split + 1);
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return fail("invalid port number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return fail("invalid port number");
      }
      if (!port_text.empty() && port != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(port);
    }

    std::size_t query_at = tail.find_first_of("?#");
    std::string_view path_text = tail.substr(0, query_at);
    parse_path(path_text, url);
    if (query_at != std::string_view::npos) {
      std::string_view after = tail.substr(query_at);
      if (after.front() == '?') {
        std::size_t hash = after.find('#');
        url.query_.emplace();
        percent_encode(after.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                       EncodeSet::special_query, *url.query_);
        after = hash == std::string_view::npos ? std::string_view() : after.substr(hash);
      }
      if (!after.empty()) {
        url.fragment_.emplace();
        percent_encode(after.substr(1), EncodeSet::fragment, *url.fragment_);
      }
    }
    url.serialise();
    return url;
  }

  static bool single_dot(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }
  static bool double_dot(std::string_view s) {
    return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
  }

  static void parse_path(std::string_view text, Url& url) {
    std::vector<std::string> segments;
    if (!text.empty()) {
      text.remove_prefix(1);  // the leading slash
      std::size_t start = 0;
      for (;;) {
        std::size_t end = start;
        while (end < text.size() && !is_slash(text[end])) ++end;
        const bool last = end >= text.size();
        std::string_view segment = text.substr(start, end - start);
        if (double_dot(segment)) {
          if (!segments.empty()) segments.pop_back();
          if (last) segments.emplace_back();
        } else if (single_dot(segment)) {
          if (last) segments.emplace_back();
        } else {
          std::string encoded;
          percent_encode(segment, EncodeSet::path, encoded);
          segments.push_back(std::move(encoded));
        }
        if (last) break;
        start = end + 1;
      }
    }
    url.path_.clear();
    if (segments.empty()) {
      url.path_ = "/";
      return;
    }
    for (const auto& s : segments) {
      url.path_ += '/';
      url.path_ += s;
    }
  }

  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  static std::string clean(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
  }

  // The scheme, lower-cased, when the text starts with one and its ":".
  static std::optional<std::string> scheme_of(std::string_view s, std::size_t& colon) {
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == ':') {
        colon = i;
        return ascii::to_lower(s.substr(0, i));
      }
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
  }
};

std::expected<Url, UrlError> Url::parse(std::string_view raw) {
  std::string input = UrlParser::clean(raw);
  std::size_t colon = 0;
  auto scheme = UrlParser::scheme_of(input, colon);
  if (!scheme) return fail("relative URL without a base");
  if (!default_port(*scheme)) return fail("unsupported URL scheme");
  return UrlParser::parse_after_scheme(std::move(*scheme), std::string_view(input).substr(colon + 1));
}

std::expected<Url, UrlError> Url::parse(std::string_view raw, const Url& base) {
  std::string input = UrlParser::clean(raw);
  std::string_view rest = input;
  std::size_t colon = 0;
  if (auto scheme = UrlParser::scheme_of(input, colon)) {
    std::string_view after = rest.substr(colon + 1);
    // "http:x" against an http base is relative; any other scheme, or "scheme://", stands alone.
    if (*scheme != base.scheme_ || (!after.empty() && is_slash(after.front()))) return parse(input);
    rest = after;
  }
  std::string origin = base.scheme_ + "://";
  if (!base.username_.empty() || !base.password_.empty()) {
    origin += base.username_;
    if (!base.password_.empty()) origin += ":" + base.password_;
    origin += '@';
  }
  origin += base.host_;
  if (base.port_) origin += ":" + std::to_string(*base.port_);

  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return parse(base.scheme_ + ":" + std::string(rest));
  if (!rest.empty() && is_slash(rest[0])) return parse(origin + std::string(rest));
  std::string query = base.query_ ? "?" + *base.query_ : "";
  if (rest.empty()) return parse(origin + base.path_ + query);
  if (rest[0] == '?') return parse(origin + base.path_ + std::string(rest));
  if (rest[0] == '#') return parse(origin + base.path_ + query + std::string(rest));
  std::string dir = base.path_.substr(0, base.path_.rfind('/') + 1);
  return parse(origin + dir + std::string(rest));
}

void Url::serialise() {
  href_ = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    href_ += username_;
    if (!password_.empty()) href_ += ":" + password_;
    href_ += '@';
  }
  href_ += host_;
  if (port_) href_ += ":" + std::to_string(*port_);
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::optional<IpAddress> Url::ip() const {
  if (host_kind_ == HostKind::domain) return std::nullopt;
  return ip_;
}

std::uint16_t Url::port_or_default() const { return port_ ? *port_ : *default_port(scheme_); }

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

}  // namespace corvane::net
