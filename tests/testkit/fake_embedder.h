#pragma once
// A deterministic stand-in for the embedding and rerank models, for memory tests and benchmarks.
//
// Vectors: every 3-byte window of the lower-cased text (the whole text when shorter) is hashed into one of
// 1024 buckets; the counts are scaled to unit length and snapped onto the k/128 grid the real model
// answers on, so similar texts get similar vectors and every vector passes the quantizer. Relevance: the
// share of the query's words found in the document.
//
// One embedder serves both ways a test reaches it: in-process (reply(), rerank_scores(), behind the
// memory code's router seam) and as the fake OpenRouter's routes (serve()), so that the real router
// parses what it answers. Switches bend the replies for the failure cases:
//
//   testkit::FakeEmbedder embedder;
//   embedder.serve(fake);                                  // POST /api/v1/embeddings, /api/v1/rerank
//   embedder.set(FakeEmbedder::S().tamper(0, 7, 0.50390625f));     // text 0, coordinate 7, off the grid
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

class FakeHttps;

class FakeEmbedder {
 public:
  static constexpr std::size_t kDim = 1024;

  struct Tamper {
    std::size_t text;   // position in the request
    std::size_t coord;  // position in that text's vector
    float value;
  };
  struct Switches {
    bool zero = false;                         // every vector all zeros
    std::optional<std::size_t> width;          // every vector cut or padded with zeros to this width
    std::vector<Tamper> tampers;               // single values replaced, in order
    std::optional<int> error_status;           // refuse: that HTTP status (routes) or a router error
    bool hang = false;                         // never answer (until release() or destruction)
    std::optional<std::size_t> vector_count;   // answer this many vectors (the first repeated or cut)

    Switches& all_zero() { zero = true; return *this; }
    Switches& of_width(std::size_t w) { width = w; return *this; }
    Switches& tamper(std::size_t text, std::size_t coord, float value) {
      tampers.push_back({text, coord, value});
      return *this;
    }
    Switches& refuse(int status) { error_status = status; return *this; }
    Switches& hanging() { hang = true; return *this; }
    Switches& with_count(std::size_t n) { vector_count = n; return *this; }
  };
  using S = Switches;

  FakeEmbedder() = default;
  ~FakeEmbedder();
  FakeEmbedder(const FakeEmbedder&) = delete;
  FakeEmbedder& operator=(const FakeEmbedder&) = delete;

  // The vector of `text`, before any switch: kDim values on the k/128 grid in [-1, 127/128], never all 0.
  static std::vector<float> vector_of(std::string_view text);
  // Shared words / query words (lower-cased ASCII letters, digits and "_"); 0 for a query without words.
  static float relevance(std::string_view query, std::string_view document);

  void set(Switches s);
  Switches switches() const;

  // One embedding request answered: the vectors of `inputs` after the switches. Counts the request and
  // remembers its size. Does not look at error_status or hang (the caller acts on those).
  std::vector<std::vector<float>> reply(const std::vector<std::string>& inputs);
  std::vector<float> rerank_scores(std::string_view query, const std::vector<std::string>& documents);

  // Embedding requests answered so far, and the number of texts in each.
  std::size_t calls() const { return calls_.load(); }
  std::vector<std::size_t> batch_sizes() const;
  std::size_t rerank_calls() const { return rerank_calls_.load(); }

  // Answers POST /api/v1/embeddings and /api/v1/rerank on `fake` as the provider would, switches applied
  // (a hung request blocks its server thread until release()). `fake` must outlive this embedder's use.
  void serve(FakeHttps& fake);
  // Lets every hung request go (answered as 503) and stops hanging.
  void release();

 private:
  void wait_while_hung();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Switches switches_;
  bool released_ = false;
  std::vector<std::size_t> batch_sizes_;
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> rerank_calls_{0};
};

}  // namespace corvane::testkit
