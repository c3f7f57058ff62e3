#include "net/sse_decoder.h"

#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "net/client.h"

namespace corvane::net {

namespace {
constexpr auto npos = std::string::npos;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::size_t find_byte(const std::string& s, std::size_t from, char c) {
  if (from >= s.size()) return npos;
  const void* hit = std::memchr(s.data() + from, c, s.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : npos;
}

}  // namespace

std::string SseError::message() const {
  switch (kind) {
    case Kind::utf8:
      return "UTF8 error: " + detail;
    case Kind::too_long:
      return "Parse error: " + detail;
    case Kind::transport:
      return transport ? transport->message() : detail;
  }
  return detail;
}

void SseDecoder::feed(std::string chunk) {
  if (!bom_checked_) {
    // The mark may arrive split over chunks: hold the first bytes until it is decided.
    bom_hold_ += chunk;
    if (bom_hold_.size() < kBom.size() && kBom.starts_with(bom_hold_)) {
      chunk_.clear();
      pos_ = 0;
      return;
    }
    chunk = std::move(bom_hold_);
    bom_hold_.clear();
    bom_checked_ = true;
    const std::size_t from = chunk.starts_with(kBom) ? kBom.size() : 0;
    set_chunk(std::move(chunk), from);
    return;
  }
  set_chunk(std::move(chunk), 0);
}

void SseDecoder::set_chunk(std::string chunk, std::size_t from) {
  // The pending event's data may point into the chunk about to be replaced.
  if (has_data_ && !data_owned_) own_data();
  if (pos_ < chunk_.size()) {
    // Bytes of the previous chunk not yet worked through stay in front of the new ones.
    std::string rest = chunk_.substr(pos_);
    rest.append(chunk, from);
    chunk = std::move(rest);
    from = 0;
  }
  chunk_ = std::move(chunk);
  pos_ = from;
  next_cr_ = find_byte(chunk_, pos_, '\r');
  next_lf_ = find_byte(chunk_, pos_, '\n');
}

void SseDecoder::finish() {
  if (!bom_checked_) {
    bom_checked_ = true;
    set_chunk(std::move(bom_hold_), 0);  // a lone start of the mark: plain bytes after all
    bom_hold_.clear();
  }
  finished_ = true;
}

SseStep SseDecoder::fail(SseError::Kind kind, std::string detail) {
  failed_ = SseError{kind, std::move(detail), std::nullopt};
  SseStep out;
  out.kind = SseStep::Kind::failed;
  out.error = *failed_;
  return out;
}

SseStep SseDecoder::next() {
  SseStep out;
  if (failed_) {
    out.kind = SseStep::Kind::failed;
    out.error = *failed_;
    return out;
  }
  if (ended_) {
    out.kind = SseStep::Kind::end;
    return out;
  }
  if (reset_pending_) {
    type_.clear();
    data_.clear();
    data_owned_ = false;
    reset_pending_ = false;
  }
  for (;;) {
    const std::size_t n = chunk_.size();
    if (pos_ >= n) {
      if (!finished_) {
        out.kind = SseStep::Kind::need_more;
        return out;
      }
      if (!partial_.empty()) {
        // Not empty, so it cannot end an event.
        take_line(partial_, false, out);
        partial_.clear();
        if (failed_) return out;
      }
      if (dispatch(out)) return out;
      ended_ = true;
      out.kind = SseStep::Kind::end;
      return out;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (chunk_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    if (next_cr_ != npos && next_cr_ < pos_) next_cr_ = find_byte(chunk_, pos_, '\r');
    if (next_lf_ != npos && next_lf_ < pos_) next_lf_ = find_byte(chunk_, pos_, '\n');
    const std::size_t end = std::min(next_cr_, next_lf_);
    if (end == npos) {
      partial_.append(chunk_, pos_, n - pos_);
      pos_ = n;
      if (partial_.size() > max_buffer_)
        return fail(SseError::Kind::too_long, "line exceeds " + std::to_string(max_buffer_) + " bytes");
      continue;
    }
    std::string_view line(chunk_.data() + pos_, end - pos_);
    const bool in_chunk = partial_.empty();
    if (!in_chunk) {
      partial_.append(line);
      line = partial_;
    }
    if (line.size() > max_buffer_)
      return fail(SseError::Kind::too_long, "line exceeds " + std::to_string(max_buffer_) + " bytes");
    const bool cr = chunk_[end] == '\r';
    pos_ = end + 1;
    if (cr) {
      if (pos_ < n) {
        if (chunk_[pos_] == '\n') ++pos_;
      } else {
        skip_lf_ = true;
      }
    }
    const bool complete = take_line(line, in_chunk, out);
    partial_.clear();
    if (failed_ || complete) return out;
  }
}

bool SseDecoder::take_line(std::string_view line, bool in_chunk, SseStep& out) {
  if (const auto valid = utf8::valid_prefix(line); valid != line.size()) {
    out = fail(SseError::Kind::utf8, "invalid UTF-8 at byte " + std::to_string(valid) + " of a line");
    return false;
  }
  if (line.empty()) return dispatch(out);
  if (line.front() == ':') return false;
  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (!has_data_ && in_chunk) {
      data_view_ = value;
      data_owned_ = false;
    } else if (!has_data_) {
      // A line that spanned chunks is already a copy: its buffer becomes the data's, and the spent
      // data buffer goes on collecting partial lines.
      // ("data" alone has no value inside the line.)
      const std::size_t at = value.empty() ? line.size() : static_cast<std::size_t>(value.data() - line.data());
      const std::size_t size = value.size();
      data_.swap(partial_);
      data_view_ = std::string_view(data_).substr(at, size);
      data_owned_ = true;
    } else {
      own_data();
      data_ += '\n';
      data_ += value;
      data_view_ = data_;
    }
    has_data_ = true;
    if (data_view_.size() > max_buffer_) {
      out = fail(SseError::Kind::too_long, "event data exceeds " + std::to_string(max_buffer_) + " bytes");
      return false;
    }
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == npos) last_id_.assign(value);
  }
  // "retry" sets a reconnection delay, which nobody here reconnects with; other fields are ignored.
  return false;
}

void SseDecoder::own_data() {
  if (!data_owned_) {
    data_.assign(data_view_);
  } else if (data_view_.data() != data_.data()) {
    data_.erase(0, static_cast<std::size_t>(data_view_.data() - data_.data()));
  }
  data_owned_ = true;
  data_view_ = data_;
}

bool SseDecoder::dispatch(SseStep& out) {
  if (!has_data_) {
    type_.clear();
    return false;
  }
  out.kind = SseStep::Kind::event;
  out.event.type = type_.empty() ? std::string_view("message") : std::string_view(type_);
  out.event.data = data_view_;
  out.event.id = last_id_;
  has_data_ = false;
  reset_pending_ = true;
  return true;
}

SseSource SseSource::open(Response response, std::size_t max_buffer) {
  SseSource source(max_buffer);
  source.response_ = std::make_unique<Response>(std::move(response));
  return source;
}

SseSource::SseSource(std::size_t max_buffer)
    : decoder_(max_buffer), activity_(std::make_shared<std::atomic<bool>>(false)) {}
SseSource::SseSource(SseSource&&) noexcept = default;
SseSource& SseSource::operator=(SseSource&&) noexcept = default;
SseSource::~SseSource() = default;

SseStep SseSource::poll() {
  auto step = decoder_.next();
  if (step.kind == SseStep::Kind::need_more && transport_) {
    step.kind = SseStep::Kind::failed;
    step.error = SseError{SseError::Kind::transport, transport_->message(), *transport_};
  }
  return step;
}

void SseSource::push(Chunk chunk) {
  activity_->store(true, std::memory_order_release);
  if (!chunk) {
    transport_ = std::move(chunk.error());
  } else if (!*chunk) {
    decoder_.finish();
  } else {
    decoder_.feed(std::move(**chunk));
  }
}

asio::awaitable<void> SseSource::fill() {
  auto chunk = co_await response_->next_chunk();
  push(std::move(chunk));
}

}  // namespace corvane::net
