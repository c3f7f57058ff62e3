// Character filters for header values and provider messages.
#include "settings/text_filter.h"

#include <gtest/gtest.h>

namespace corvane::settings::text_filters_test {

TEST(TextFilters, PrintableAsciiAndStripControls) {
  struct Case {
    std::string_view in;
    std::string_view ascii;
    std::string_view stripped;
  };
  const Case cases[] = {
      {"", "", ""},
      {"René-PC", "Ren-PC", "René-PC"},
      {"ÉÀÜ", "", "ÉÀÜ"},
      {"rate\tlimited\r\nnow", "ratelimitednow", "ratelimitednow"},
      {"a\x7f" "b", "ab", "ab"},
      // U+0085 (NEL) and U+009F are C1 controls; U+00A0 is not.
      {"a\u0085b\u009Fc\u00A0d", "abcd", "abc\u00A0d"},
      {"~ok {json} 100%", "~ok {json} 100%", "~ok {json} 100%"},
      {std::string_view("x\0y", 3), "xy", "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_filter::printable_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(text_filter::strip_controls(c.in), c.stripped) << c.in;
  }
}

}  // namespace corvane::settings::text_filters_test
