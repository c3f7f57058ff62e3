// The six sign-in reply records: one table of bodies, each read as one record, with the members it
// yields or the reader's refusal.
#include "settings/plans/sign_in_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/codec.h"

namespace corvane::settings::sign_in_replies_test {

std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string opt(const std::optional<nlohmann::json>& v) { return v ? v->dump() : "-"; }

// Each record summarised as "member=value" in table order ("-" for absent), or "error: <reader's text>".
template <class T>
std::string summary(std::string_view body, std::function<std::string(const T&)> show) {
  auto read = json::from_json<T>(body);
  if (!read) return "error: " + read.error().message();
  return show(*read);
}

std::string user_code(std::string_view b) {
  return summary<openai::UserCodeResponse>(b, [](const auto& r) {
    return r.device_auth_id + " " + r.user_code + " " + opt(r.interval) + " " + opt(r.expires_at);
  });
}
std::string device_token(std::string_view b) {
  return summary<openai::DeviceTokenResponse>(
      b, [](const auto& r) { return r.authorization_code + " " + r.code_challenge + " " + r.code_verifier; });
}
std::string token_grant(std::string_view b) {
  return summary<openai::TokenGrantResponse>(
      b, [](const auto& r) { return opt(r.id_token) + " " + opt(r.access_token) + " " + opt(r.refresh_token); });
}
std::string rfc_device(std::string_view b) {
  return summary<rfc8628::DeviceAuthResponse>(b, [](const auto& r) {
    return r.device_code + " " + r.user_code + " " + opt(r.verification_uri) + " " + opt(r.verification_uri_complete) +
           " " + opt(r.expires_in) + " " + opt(r.interval);
  });
}
std::string minimax_device(std::string_view b) {
  return summary<minimax::DeviceAuthResponse>(b, [](const auto& r) {
    return r.user_code + " " + opt(r.verification_uri) + " " + opt(r.verification_uri_complete) + " " +
           opt(r.expired_in) + " " + opt(r.interval) + " " + opt(r.state);
  });
}
std::string token_payload(std::string_view b) {
  return summary<minimax::TokenPayload>(b, [](const auto& r) {
    return opt(r.status) + " " + opt(r.error) + " " + opt(r.error_description) + " " + opt(r.access_token) + " " +
           opt(r.refresh_token) + " " + opt(r.expired_in) + " " + opt(r.resource_url);
  });
}

struct Case {
  std::string_view name;
  std::string (*read)(std::string_view);
  std::string_view body;
  std::string expected;  // a summary, or the start of "error: ..."
};

TEST(SignInReplies, Table) {
  const Case cases[] = {
      {"interval as text", user_code, R"({"device_auth_id":"d","user_code":"u","interval":"5"})", "d u 5 -"},
      {"interval as number", user_code, R"({"device_auth_id":"d","user_code":"u","interval":5})",
       "error: invalid type: integer `5`, expected a string"},
      {"missing both ids names the first", user_code, R"({"interval":"5"})", "error: missing field `device_auth_id`"},
      {"array of the two required", user_code, R"(["d","u"])", "d u - -"},
      {"missing verifier", device_token, R"({"authorization_code":"a","code_challenge":"c"})",
       "error: missing field `code_verifier`"},
      {"device token array needs all three", device_token, R"(["a","c"])", "error: invalid length 2"},
      {"empty grant", token_grant, "{}", "- - -"},
      {"grant skips expires_in", token_grant, R"({"access_token":"at","expires_in":3600,"token_type":"Bearer"})",
       "- at -"},
      {"grant array in its order", token_grant, R"(["id","at"])", "id at -"},
      {"empty rfc device", rfc_device, "{}", "error: missing field `device_code`"},
      {"rfc without uri and expiry", rfc_device, R"({"device_code":"d","user_code":"u","interval":"5"})",
       "d u - - - \"5\""},
      {"rfc interval as number kept", rfc_device, R"({"device_code":"d","user_code":"u","interval":5,"expires_in":1.5})",
       "d u - - 1.5 5"},
      {"rfc other spelling unknown", rfc_device, R"({"device_code":"d","user_code":"u","verification_url":"x"})",
       "d u - - - -"},
      {"rfc array of two", rfc_device, R"(["d","u"])", "d u - - - -"},
      {"rfc array of one", rfc_device, R"(["d"])", "error: invalid length 1"},
      {"rfc array of seven", rfc_device, R"(["d","u",null,null,null,null,null])", "error: trailing characters"},
      {"empty minimax device", minimax_device, "{}", "error: missing field `user_code`"},
      {"minimax expires_in is not expired_in", minimax_device, R"({"user_code":"u","expires_in":900,"state":"s"})",
       "u - - - - s"},
      {"minimax expired_in kept", minimax_device, R"({"user_code":"u","expired_in":"900"})", "u - - \"900\" - -"},
      {"empty payload", token_payload, "{}", "- - - - - - -"},
      {"payload grant", token_payload,
       R"({"status":"success","access_token":"a","refresh_token":"r","expired_in":1700000000,"resource_url":"https://m.example.test"})",
       "success - - a r 1700000000 https://m.example.test"},
      {"duplicate after null", token_payload, R"({"access_token":null,"access_token":"a"})",
       "error: duplicate field `access_token`"},
      {"case differs: unknown", token_payload, R"({"Access_Token":"a"})", "- - - - - - -"},
      {"escaped underscore is the member", token_payload, R"({"access\u005ftoken":"a"})", "- - - a - - -"},
      {"payload array of seven", token_payload, R"([null,null,null,null,null,null,null])", "- - - - - - -"},
      {"payload array of eight", token_payload, R"([null,null,null,null,null,null,null,null])",
       "error: trailing characters"},
      {"line feed after", token_grant, "{\"id_token\":\"i\"}\n", "i - -"},
      {"a second value after", token_grant, R"({"id_token":"i"} {})", "error: trailing characters"},
      {"null for a required text", user_code, R"({"device_auth_id":null,"user_code":"u"})",
       "error: invalid type: null, expected a string"},
      {"object for a text", token_grant, R"({"access_token":{}})", "error: invalid type: map, expected a string"},
      {"a number body", token_grant, "5", "error: invalid type: integer `5`"},
      {"an empty body", token_grant, "", "error: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.body);
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(SignInReplies, FailureIsUnreadableExceptForTheMiniMaxPayload) {
  constexpr std::string_view html = "<html><body>502 Bad Gateway</body></html>";
  for (auto kind : {openai::read_user_code(html).error().kind, openai::read_device_token(html).error().kind,
                    openai::read_token_grant(html).error().kind, rfc8628::read_device_auth(html).error().kind,
                    minimax::read_device_auth(html).error().kind}) {
    EXPECT_EQ(kind, PlanAuthError::Kind::BadResponse);
  }
  EXPECT_EQ(openai::read_user_code(html).error().message(),
            "the sign-in service returned a response Brisklode could not read");
  for (std::string_view body : {html, std::string_view(R"({"status":5})"), std::string_view(R"({"error":"a","error":"b"})")}) {
    const minimax::TokenPayload payload = minimax::read_token_payload(body);
    EXPECT_FALSE(payload.status || payload.error || payload.access_token || payload.expired_in) << body;
  }
  const minimax::TokenPayload pending = minimax::read_token_payload(R"({"status":"pending"})");
  EXPECT_EQ(pending.status, "pending");
  auto ok = openai::read_user_code(R"({"device_auth_id":"d","user_code":"u"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->user_code, "u");
}

}  // namespace corvane::settings::sign_in_replies_test
