#include "testkit/fake_embedder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "testkit/fake_https.h"

namespace corvane::testkit {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::string cur;
  for (char c : text) {
    const char l = lower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') {
      cur += l;
    } else if (!cur.empty()) {
      out.insert(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.insert(std::move(cur));
  return out;
}

// Shortest text that reads back to the same float: exact for every k/128.
std::string number(float v) { return fmt::format("{}", v); }

}  // namespace

FakeEmbedder::~FakeEmbedder() { release(); }

std::vector<float> FakeEmbedder::vector_of(std::string_view text) {
  std::vector<double> counts(kDim, 0.0);
  std::string low(text);
  for (char& c : low) c = lower(c);
  if (low.size() < 3) {
    counts[hash::fnv1a64(low) % kDim] += 1.0;
  } else {
    for (std::size_t i = 0; i + 3 <= low.size(); ++i) counts[hash::fnv1a64(std::string_view(low).substr(i, 3)) % kDim] += 1.0;
  }
  double norm = 0.0;
  for (double c : counts) norm += c * c;
  norm = std::sqrt(norm);
  std::vector<float> out(kDim, 0.0f);
  std::size_t top = 0;
  bool any = false;
  for (std::size_t i = 0; i < kDim; ++i) {
    if (counts[i] > counts[top]) top = i;
    const double k = std::clamp(std::round(counts[i] / norm * 128.0), -128.0, 127.0);
    out[i] = static_cast<float>(k / 128.0);
    any = any || k != 0.0;
  }
  if (!any) out[top] = 1.0f / 128;
  return out;
}

float FakeEmbedder::relevance(std::string_view query, std::string_view document) {
  const auto q = words(query);
  if (q.empty()) return 0.0f;
  const auto d = words(document);
  std::size_t shared = 0;
  for (const auto& w : q) shared += d.count(w);
  return static_cast<float>(shared) / static_cast<float>(q.size());
}

void FakeEmbedder::set(Switches s) {
  std::lock_guard lock(mu_);
  switches_ = std::move(s);
  released_ = false;
}

FakeEmbedder::Switches FakeEmbedder::switches() const {
  std::lock_guard lock(mu_);
  return switches_;
}

std::vector<std::vector<float>> FakeEmbedder::reply(const std::vector<std::string>& inputs) {
  const Switches s = switches();
  {
    std::lock_guard lock(mu_);
    batch_sizes_.push_back(inputs.size());
  }
  ++calls_;
  std::vector<std::vector<float>> out;
  out.reserve(inputs.size());
  for (const auto& text : inputs) {
    auto v = s.zero ? std::vector<float>(kDim, 0.0f) : vector_of(text);
    if (s.width) v.resize(*s.width, 0.0f);
    out.push_back(std::move(v));
  }
  for (const auto& t : s.tampers)
    if (t.text < out.size() && t.coord < out[t.text].size()) out[t.text][t.coord] = t.value;
  if (s.vector_count) {
    const auto first = out.empty() ? std::vector<float>(kDim, 1.0f / 128) : out.front();
    out.resize(*s.vector_count, first);
  }
  return out;
}

std::vector<float> FakeEmbedder::rerank_scores(std::string_view query, const std::vector<std::string>& documents) {
  ++rerank_calls_;
  std::vector<float> out;
  out.reserve(documents.size());
  for (const auto& d : documents) out.push_back(relevance(query, d));
  return out;
}

std::vector<std::size_t> FakeEmbedder::batch_sizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

void FakeEmbedder::wait_while_hung() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !switches_.hang || released_; });
}

void FakeEmbedder::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    switches_.hang = false;
  }
  cv_.notify_all();
}

void FakeEmbedder::serve(FakeHttps& fake) {
  fake.on("POST", "/api/v1/embeddings", [this](const FakeRequest& request) {
    const Switches s = switches();
    if (s.hang) {
      wait_while_hung();
      return FakeReply::json(503, R"({"error":{"message":"released"}})");
    }
    if (s.error_status) return FakeReply::json(*s.error_status, R"({"error":{"message":"refused by fake"}})");
    const auto body = nlohmann::json::parse(request.body);
    std::vector<std::string> inputs;
    for (const auto& i : body.at("input")) inputs.push_back(i.get<std::string>());
    const auto vectors = reply(inputs);
    std::string out = R"({"data":[)";
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"embedding":[)";
      for (std::size_t j = 0; j < vectors[i].size(); ++j) {
        if (j > 0) out += ',';
        out += number(vectors[i][j]);
      }
      out += R"(],"index":)" + std::to_string(i) + "}";
    }
    out += R"(],"usage":{"prompt_tokens":1,"total_tokens":1,"cost":0}})";
    return FakeReply::json(200, std::move(out));
  });
  fake.on("POST", "/api/v1/rerank", [this](const FakeRequest& request) {
    const Switches s = switches();
    if (s.hang) {
      wait_while_hung();
      return FakeReply::json(503, R"({"error":{"message":"released"}})");
    }
    if (s.error_status) return FakeReply::json(*s.error_status, R"({"error":{"message":"refused by fake"}})");
    const auto body = nlohmann::json::parse(request.body);
    std::vector<std::string> documents;
    for (const auto& d : body.at("documents")) documents.push_back(d.get<std::string>());
    const auto scores = rerank_scores(body.at("query").get<std::string>(), documents);
    std::string out = R"({"results":[)";
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"index":)" + std::to_string(i) + R"(,"relevance_score":)" + number(scores[i]) + "}";
    }
    out += R"(],"usage":{"total_tokens":1,"cost":0}})";
    return FakeReply::json(200, std::move(out));
  });
}

}  // namespace corvane::testkit
