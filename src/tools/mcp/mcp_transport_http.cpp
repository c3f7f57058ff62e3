#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "base/ascii.h"
#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "net/http_body.h"
#include "net/sse_decoder.h"
#include "settings/secret_redact.h"
#include "settings/secret_string.h"
#include "tools/mcp/jsonrpc_session.h"
#include "tools/mcp/mcp_session.h"
#include "tools/mcp/mcp_transport.h"

namespace corvane::tools::mcp::mcp_transport {

namespace {

constexpr std::string_view kTransportTarget = "corvane_tools::mcp::transport";
// What of an error reply's body is shown in its error text.
constexpr std::size_t kErrorBodyBytes = 512;

using Answer = std::expected<nlohmann::json, std::string>;

std::string encode(const nlohmann::json& message) {
  std::string out;
  json::Writer(out).value(message);
  return out;
}

nlohmann::json message_of(std::string_view method, nlohmann::json params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// The session id is echoed in a header: only visible ASCII may come back (the MCP rule), so a server
// cannot smuggle a header line or a control byte through it.
bool is_valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  std::string_view v = *content_type;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  return ascii::to_lower(ascii::trim(v));
}

class HttpSession final : public McpSession {
 public:
  HttpSession(std::string server, net::Url url, McpHttpClient client, std::shared_ptr<RequestAuthorizer> authorizer)
      : server_(std::move(server)), url_(std::move(url)), client_(std::move(client)), authorizer_(std::move(authorizer)) {}

  ~HttpSession() override {
    std::optional<std::string> id;
    std::string authorization;
    {
      std::lock_guard lk(mu_);
      id = session_id_;
      authorization = std::move(last_authorization_);
    }
    if (id) {
      // Tells the server the session is over; nobody waits for the answer.
      net::Request request = session_request("DELETE", *id);
      if (!authorization.empty()) request.headers.push_back(net::Header{"Authorization", authorization});
      (void)client_.client.start(client_.with_headers(std::move(request)), [](auto) {});
    }
    settings::wipe_string(authorization);
  }

  asio::awaitable<std::expected<nlohmann::json, std::string>> request(std::string method,
                                                                      nlohmann::json params) override {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    nlohmann::json message = message_of(method, std::move(params));
    message["id"] = id;
    auto posting = post(encode(message), method == "initialize");
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (reply->status() == 202) co_return std::unexpected(std::string("the server accepted the request without answering it"));
    const std::string type = media_type(reply->header("Content-Type"));
    if (type == "text/event-stream") {
      auto reading = answer_from_stream(std::move(*reply), id);
      co_return co_await std::move(reading);
    }
    if (type != "application/json")
      co_return std::unexpected("unexpected content type `" + type + "` in the answer to " + method);
    auto reading = net::http_body::read_capped(std::move(*reply), kMaxLineBytes);
    auto body = co_await std::move(reading);
    if (!body) co_return std::unexpected(body.error().message());
    auto parsed = json::decode_text(*body, [](json::Reader& r) { return json::de::json_value(r); });
    if (!parsed) co_return std::unexpected("undecodable answer to " + method + ": " + parsed.error().message());
    // A batch may carry our answer among others.
    if (parsed->is_array()) {
      for (const auto& m : *parsed)
        if (auto answer = answer_in(m, id)) co_return std::move(*answer);
      co_return std::unexpected("no answer to " + method + " in the server's reply");
    }
    if (auto answer = answer_in(*parsed, id)) co_return std::move(*answer);
    co_return std::unexpected("no answer to " + method + " in the server's reply");
  }

  asio::awaitable<void> notify(std::string method, nlohmann::json params) override {
    auto posting = post(encode(message_of(method, std::move(params))), false);
    auto reply = co_await std::move(posting);
    if (!reply) log::debug(kTransportTarget, "MCP notification not delivered", {{"server", server_}, {"error", reply.error()}});
  }

 protected:
  void agreed_version(std::string version) override {
    std::lock_guard lk(mu_);
    version_ = std::move(version);
  }

 private:
  net::Request session_request(std::string method, const std::string& session_id) const {
    net::Request r;
    r.method = std::move(method);
    r.url = url_.href();
    r.headers.push_back(net::Header{"Mcp-Session-Id", session_id});
    std::lock_guard lk(mu_);
    if (version_) r.headers.push_back(net::Header{"MCP-Protocol-Version", *version_});
    return r;
  }

  // POSTs one message; a reply outside 2xx becomes the error. `opening`: the reply's session id is
  // taken as this session's.
  asio::awaitable<std::expected<net::Response, std::string>> post(std::string body, bool opening) {
    net::Request r;
    r.method = "POST";
    r.url = url_.href();
    r.body = std::move(body);
    r.headers.push_back(net::Header{"Content-Type", "application/json"});
    r.headers.push_back(net::Header{"Accept", "application/json, text/event-stream"});
    {
      std::lock_guard lk(mu_);
      if (session_id_) r.headers.push_back(net::Header{"Mcp-Session-Id", *session_id_});
      if (version_) r.headers.push_back(net::Header{"MCP-Protocol-Version", *version_});
    }
    if (authorizer_) {
      auto asking = authorizer_->authorization();
      auto authorization = co_await std::move(asking);
      if (!authorization) co_return std::unexpected(std::move(authorization).error());
      r.headers.push_back(net::Header{"Authorization", *authorization});
      std::lock_guard lk(mu_);
      settings::wipe_string(last_authorization_);
      last_authorization_ = std::move(*authorization);
    }
    auto sending = client_.client.send(client_.with_headers(std::move(r)));
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(reply.error().message());
    const int status = reply->status();
    if (status < 200 || status > 299) {
      auto reading = net::http_body::read_capped(std::move(*reply), kErrorBodyBytes);
      auto text = co_await std::move(reading);
      std::string error = "HTTP status " + std::to_string(status);
      // A server may quote a request back: what it says passes the redaction before it is shown.
      if (text && !text->empty()) error += ": " + settings::secret_redact::redact(ascii::trim(*text));
      co_return std::unexpected(std::move(error));
    }
    if (opening) {
      if (auto id = reply->header("Mcp-Session-Id")) {
        if (!is_valid_session_id(*id)) co_return std::unexpected(std::string("the server sent an invalid MCP session id"));
        std::lock_guard lk(mu_);
        session_id_ = std::string(*id);
      }
    }
    co_return std::move(*reply);
  }

  // The answer to `id` when `m` is it.
  static std::optional<Answer> answer_in(const nlohmann::json& m, std::uint64_t id) {
    if (!m.is_object() || m.contains("method")) return std::nullopt;
    auto it = m.find("id");
    if (it == m.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) return std::nullopt;
    if (auto e = m.find("error"); e != m.end()) return Answer(std::unexpected(jsonrpc_error_text(*e)));
    if (auto r = m.find("result"); r != m.end()) return Answer(*r);
    return Answer(std::unexpected(std::string("not a JSON-RPC 2.0 message")));
  }

  // Reads the event stream until the answer to `id`; the server's own requests on the way are answered.
  asio::awaitable<Answer> answer_from_stream(net::Response reply, std::uint64_t id) {
    net::SseSource source = net::SseSource::open(std::move(reply), kMaxLineBytes);
    for (;;) {
      net::SseStep step = source.poll();
      switch (step.kind) {
        case net::SseStep::Kind::need_more: {
          auto filling = source.fill();
          co_await std::move(filling);
          continue;
        }
        case net::SseStep::Kind::end:
          co_return std::unexpected(std::string("the event stream ended before the answer"));
        case net::SseStep::Kind::failed:
          co_return std::unexpected(step.error.message());
        case net::SseStep::Kind::event:
          break;
      }
      if (step.event.type != "message" || step.event.data.empty()) continue;
      auto parsed = json::decode_text(step.event.data, [](json::Reader& r) { return json::de::json_value(r); });
      if (!parsed) co_return std::unexpected("undecodable event from the server: " + parsed.error().message());
      if (auto answer = answer_in(*parsed, id)) co_return std::move(*answer);
      if (parsed->is_object() && parsed->contains("method") && parsed->contains("id")) {
        nlohmann::json server_request = std::move(*parsed);
        auto answering = answer_server_request(std::move(server_request));
        co_await std::move(answering);
      }
    }
  }

  asio::awaitable<void> answer_server_request(nlohmann::json request) {
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (request["method"] == "ping") {
      reply["result"] = nlohmann::json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    auto posting = post(encode(reply), false);
    (void)co_await std::move(posting);
  }

  std::string server_;
  net::Url url_;
  McpHttpClient client_;
  std::shared_ptr<RequestAuthorizer> authorizer_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  std::optional<std::string> session_id_;
  std::optional<std::string> version_;
  std::string last_authorization_;  // for the closing DELETE
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpClientError>> connect_streamable_http(
    std::string name, net::Url url, McpHttpClient client, std::shared_ptr<RequestAuthorizer> authorizer) {
  auto session = std::make_shared<HttpSession>(std::move(name), std::move(url), std::move(client), std::move(authorizer));
  auto handshake = session->initialize();
  std::expected<void, std::string> ready = co_await std::move(handshake);
  if (!ready) co_return std::unexpected(McpClientError::initialize_failed(std::move(ready).error()));
  co_return std::shared_ptr<McpSession>(std::move(session));
}

}  // namespace corvane::tools::mcp::mcp_transport
