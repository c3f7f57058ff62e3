#include "base/error_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace corvane::error_chain_test {

// A chain link of the test's own: a text and an owned cause.
struct TextError {
  std::string text;
  std::shared_ptr<TextError> source;

  std::string message() const { return text; }
  std::optional<error_chain::ErrorRef> cause() const {
    if (!source) return std::nullopt;
    return error_chain::ErrorRef(*source);
  }
};

TextError chain(std::vector<std::string> texts) {
  std::shared_ptr<TextError> below;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) below = std::make_shared<TextError>(TextError{*it, below});
  return *below;
}

// An error type from "another component" whose cause is of a different type.
struct WrapsIo {
  IoError io;
  std::string message() const { return "could not save: " + io.message(); }
  std::optional<error_chain::ErrorRef> cause() const { return error_chain::ErrorRef(io); }
};

struct NoCauseError {
  std::string message() const { return "plain"; }
};

struct ChainCase {
  std::vector<std::string> texts;  // the error, then its causes
  std::string rendered;
};

TEST(ErrorChain, RendersOneLineLeavingOutCausesTheParentAlreadySays) {
  const ChainCase cases[] = {
      {{"open failed: file not found", "file not found", "os error 2"}, "open failed: file not found: os error 2"},
      {{"alone"}, "alone"},
      {{"a", "b", "c"}, "a: b: c"},
      // An empty cause adds nothing, and the next is compared with the empty text, so it is appended.
      {{"top", "", "deep"}, "top: deep"},
      {{"top", "", "top"}, "top: top"},
      // Only the direct parent is compared: "x" repeats the top but not its parent "y".
      {{"x", "y", "x"}, "x: y: x"},
      // A skipped cause is still the parent of the next one.
      {{"load: disk full", "disk full", "disk"}, "load: disk full"},
      {{"", "cause"}, ": cause"},
      {{"same", "same"}, "same"},
  };
  for (const ChainCase& c : cases) EXPECT_EQ(error_chain::render(chain(c.texts)), c.rendered) << c.rendered;
}

TEST(ErrorChain, FollowsCausesOfOtherTypes) {
  WrapsIo w{IoError::from_errno(ENOENT, "open /x/settings.json")};
  // The IoError's text is already inside the wrapper's, so it is said once.
  EXPECT_EQ(error_chain::render(w), "could not save: open /x/settings.json: No such file or directory (os error 2)");
  EXPECT_EQ(error_chain::render(NoCauseError{}), "plain");
}

TEST(IoErrorText, MessageAndDebugForms) {
  EXPECT_EQ(IoError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES, "open \"a\"").message(), "open \"a\": Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_errno(EACCES, "open \"a\"").debug(),
            "IoError { code: 13, message: \"Permission denied\", context: \"open \\\"a\\\"\" }");
  EXPECT_EQ(IoError::from_errno(ENOENT).raw_os_error(), ENOENT);
}

}  // namespace corvane::error_chain_test
