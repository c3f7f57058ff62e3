// The texts operators read when routing is refused, and the pause reasons they are worded from.
#include "core/route_error.h"

#include <gtest/gtest.h>

#include "base/error_chain.h"
#include "core/pause_reason.h"

namespace corvane_route_error_test {

using corvane::Uuid;
using corvane::core::PauseReason;
using corvane::core::ProjectIndexError;
using corvane::core::RouteError;

const Uuid kId = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

TEST(RouteError, EachVariantSaysWhatWentWrongAndWhatToDo) {
  struct Case {
    RouteError error;
    std::string text;
  };
  const Case cases[] = {
      {{RouteError::Index{{ProjectIndexError::Nests{"/home/a/app", kId}}}},
       "folder nests with an already-tracked project (root /home/a/app, id 01890a5d-ac96-774b-bcce-b302099a8057)"},
      {{RouteError::Index{{ProjectIndexError::Io{"disk full"}}}}, "project index I/O error: disk full"},
      {{RouteError::UnknownProject{kId}}, "no project is tracked under 01890a5d-ac96-774b-bcce-b302099a8057"},
      {{RouteError::ProjectMissing{kId}},
       "project 01890a5d-ac96-774b-bcce-b302099a8057's folder no longer resolves; re-open it before routing work there"},
      {{RouteError::ProjectArchived{kId}},
       "project 01890a5d-ac96-774b-bcce-b302099a8057 is archived; restore it before routing work there"},
      {{RouteError::NoSuchSession{"leader-x"}}, "no live or dormant session answers to 'leader-x'"},
      {RouteError::runtime("scope is paused by you; resume it before routing work"),
       "scope is paused by you; resume it before routing work"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(corvane::error_chain::render(c.error), c.text);  // no source: the message alone
  }
}

TEST(RouteError, ARuntimeFailureCarriesItsCauseInTheChain) {
  auto e = RouteError::runtime("failed to persist a pause decision", "sqlite: disk I/O error");
  EXPECT_EQ(e.message(), "failed to persist a pause decision");
  EXPECT_EQ(corvane::error_chain::render(e), "failed to persist a pause decision: sqlite: disk I/O error");
}

TEST(PauseReason, DisplayAndRemedyTexts) {
  struct Case {
    PauseReason reason;
    std::string_view display, remedy;
  };
  const Case cases[] = {
      {{PauseReason::Operator{}}, "paused by you", "resume it"},
      {{PauseReason::Archived{}}, "archived", "unarchive it"},
      {{PauseReason::Budget{false, 5, 4}}, "paused at the project budget cap", "raise the project cap"},
      {{PauseReason::Budget{true, 5, 4}}, "paused at the global budget cap", "raise the global cap"},
      {{PauseReason::OutOfCredits{}}, "paused because the model provider account is out of credits",
       "top the account up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reason.display(), c.display);
    EXPECT_EQ(c.reason.remedy(), c.remedy);
  }
}

}  // namespace corvane_route_error_test
