// message.cpp: header storage, the request accessors and the body reader's limit.
#include "platform/http_server/message.hpp"

#include <algorithm>
#include <cstring>

#include "platform/ascii.hpp"

namespace marlith::platform::http {

namespace {

// Stores header fields, reads the parts of a request, streams a request body under a size limit,
// and turns free text into a reason phrase. Header names and values are packed into one string,
// and each entry records offsets into it, so lookups return views that the next change may
// invalidate. A body reader has to be reset for each request before it is read. Its reads then
// pass through to the protocol's source while it counts bytes, and flags record why a read failed
// so that the caller can choose the status later.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of its list, so without the test on c a zero byte would
  // pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

std::string_view version_text(Version v) {
  switch (v) {
    case Version::Http10: return "HTTP/1.0";
    case Version::Http11: return "HTTP/1.1";
    case Version::Http2: return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

// ---- Headers

void Headers::add(std::string_view name, std::string_view value) {
  // Entries hold offsets rather than pointers because appending may move bytes_. Adding "host"
  // with value "a" to empty storage gives name_at 0, name_len 4, value_at 4 and value_len 1.
  Entry e{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()), 0,
          static_cast<std::uint32_t>(value.size())};
  bytes_.append(name);
  e.value_at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(value);
  entries_.push_back(e);
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (ascii::iequals(std::string_view(bytes_).substr(it->name_at, it->name_len), name)) {
      first = it;
      break;
    }
  }
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  // The old bytes stay behind as garbage until clear(); responses are short-lived.
  first->value_at = static_cast<std::uint32_t>(bytes_.size());
  first->value_len = static_cast<std::uint32_t>(value.size());
  bytes_.append(value);
  auto keep = static_cast<std::size_t>(first - entries_.begin());
  std::size_t out = keep + 1;
  // Compacts in place and keeps the order: for names a, x, b, x, setting x keeps entry 1, moves
  // nothing before it, copies b to slot 2 and drops the last x, leaving three entries.
  for (std::size_t i = keep + 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!ascii::iequals(std::string_view(bytes_).substr(e.name_at, e.name_len), name)) entries_[out++] = e;
  }
  entries_.resize(out);
}

std::size_t Headers::erase(std::string_view name) {
  std::size_t before = entries_.size();
  // Only the entries go; the text stays in bytes_, so the offsets of the remaining entries still
  // hold.
  std::erase_if(entries_, [&](const Entry& e) {
    return ascii::iequals(std::string_view(bytes_).substr(e.name_at, e.name_len), name);
  });
  return before - entries_.size();
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  std::string_view all(bytes_);
  for (const Entry& e : entries_)
    if (ascii::iequals(all.substr(e.name_at, e.name_len), name)) return all.substr(e.value_at, e.value_len);
  return std::nullopt;
}

Headers::Field Headers::operator[](std::size_t i) const {
  std::string_view all(bytes_);
  const Entry& e = entries_[i];
  return {all.substr(e.name_at, e.name_len), all.substr(e.value_at, e.value_len)};
}

void Headers::clear() {
  bytes_.clear();
  entries_.clear();
}

bool Headers::valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool Headers::valid_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- Request

std::string_view Request::path() const {
  std::string_view t = target_;
  // Absolute form ("http://host/p?q"), which proxies may send.
  if (!t.starts_with('/')) {
    auto scheme = t.find("://");
    // A target with no scheme and no leading slash, such as "*", is returned as it stands up to
    // any '?', so callers can't assume that a path starts with '/'.
    if (scheme == std::string_view::npos) return t.empty() ? std::string_view("/") : t.substr(0, t.find('?'));
    auto slash = t.find_first_of("/?", scheme + 3);
    if (slash == std::string_view::npos || t[slash] == '?') return "/";
    t = t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/p?" gives a present but empty query, unlike "/p", which gives none.
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const Param& p : params_)
    if (p.name == name) return std::string_view(p.value);
  return std::nullopt;
}

void Request::set_line(std::string_view method, std::string_view target, Version version) {
  method_.assign(method);
  target_.assign(target);
  version_ = version;
}

void Request::reset(std::string_view method, std::string_view target, Version version) {
  set_line(method, target, version);
  // The body reader, the remote address and the route deadline keep their values here; each is set
  // through its own call.
  headers_.clear();
  params_.clear();
}

// ---- BodyReader

void BodyReader::reset(BodySource* source, bool present, std::optional<std::uint64_t> declared) {
  source_ = source;
  present_ = present;
  declared_ = declared;
  limit_ = no_limit;
  read_ = 0;
  // A request without a body starts out finished, so read_some returns 0 without touching the
  // source.
  finished_ = !present;
  over_limit_ = false;
  stalled_ = false;
  malformed_ = false;
}

asio::awaitable<Result<void>> BodySource::wait_readable() { co_return Result<void>{}; }

bool BodyReader::readable() const { return finished_ || over_limit_ || !source_ || source_->readable(); }

asio::awaitable<Result<void>> BodyReader::wait_readable() {
  if (readable()) co_return Result<void>{};
  auto r = co_await source_->wait_readable();
  if (!r && r.error().kind() == ErrorKind::TimedOut) stalled_ = true;
  co_return r;
}

asio::awaitable<Result<std::size_t>> BodyReader::read_some(std::span<char> into) {
  // An empty buffer also returns 0, which keeps the source's rule that zero bytes are never
  // requested.
  if (finished_ || into.empty()) co_return 0;
  // Once the limit is crossed every later read fails too. A declared length above the limit fails
  // before anything is read from the source.
  if (over_limit_ || (declared_ && *declared_ > limit_)) {
    over_limit_ = true;
    co_return fail(ErrorKind::InvalidInput, "request body is larger than {} bytes", limit_);
  }
  // Ask for one byte past the limit so a body that crosses it is seen at once.
  std::uint64_t room = limit_ - read_;
  // The first test keeps room + 1 from wrapping to 0 when there is no limit. With limit 10 and 8
  // bytes read, room is 2 and at most 3 bytes are requested: 3 arriving means the body is too
  // long, 2 is still fine.
  if (room < std::numeric_limits<std::uint64_t>::max() && into.size() > room + 1)
    into = into.first(static_cast<std::size_t>(room + 1));
  auto n = co_await source_->read_some(into);
  if (!n) {
    // The flags outlive the error, so the router can pick its answer even if the handler swallows
    // the failure.
    if (n.error().kind() == ErrorKind::TimedOut) stalled_ = true;
    if (n.error().kind() == ErrorKind::InvalidInput) malformed_ = true;
    co_return std::move(n);
  }
  if (*n == 0) {
    finished_ = true;
    co_return 0;
  }
  if (*n > room) {
    over_limit_ = true;
    co_return fail(ErrorKind::InvalidInput, "request body is larger than {} bytes", limit_);
  }
  read_ += *n;
  co_return *n;
}

asio::awaitable<Result<std::string>> BodyReader::read_all(std::size_t max) {
  std::string out;
  if (declared_) {
    // Exceeding max doesn't set over_limit_, so the answer to this failure is left to the handler.
    if (*declared_ > max) co_return fail(ErrorKind::InvalidInput, "request body is larger than {} bytes", max);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared_, limit_)));
  }
  char buf[16 * 1024];
  while (true) {
    auto n = co_await read_some(std::span<char>(buf, sizeof buf));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return out;
    // Checked before appending, so the text never grows beyond max even when the length was not
    // declared.
    if (out.size() + *n > max) co_return fail(ErrorKind::InvalidInput, "request body is larger than {} bytes", max);
    out.append(buf, *n);
  }
}

// ---- Response

std::optional<std::uint64_t> body_length(const Body& body) {
  // The case numbers follow the order of the alternatives in Body and must change with it. A
  // stream of unknown length yields nullopt.
  switch (body.index()) {
    case 0: return 0;
    case 1: return std::get<1>(body).size();
    case 2: return std::get<2>(body).size();
    default: return std::get<3>(body).length;
  }
}

Response::Response(unsigned s, std::string_view content_type, std::string text) : status(s) {
  headers.add("content-type", content_type);
  body = std::move(text);
}

namespace {

// The ASCII spelling of one UTF-8 sequence: common punctuation, else '?'.
std::string_view ascii_for(std::string_view seq) {
  if (seq == "\u2013" || seq == "\u2014") return "-";
  if (seq == "\u2018" || seq == "\u2019") return "'";
  if (seq == "\u201c" || seq == "\u201d") return "\"";
  if (seq == "\u2026") return "...";
  return "?";
}

}  // namespace

std::string reason_phrase(std::string_view text) {
  const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  // Trailing line breaks alone don't count as lost text: "a\n" stays "a", but "a\nb" becomes
  // "a...".
  bool cut = line.size() < text.size() && text.find_first_not_of("\r\n", line.size()) != std::string_view::npos;
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t n = 1;
    std::string_view piece;
    char one = 0;
    if (c < 0x80) {
      one = c == '\t' ? ' ' : (c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
      // The view points at `one`, which is declared outside the branch so that it still exists
      // when the piece is appended.
      piece = std::string_view(&one, 1);
    } else {
      while (i + n < line.size() && n < 4 && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
      // A lead byte and up to three continuation bytes become one piece, so a two-byte letter
      // gives a single '?' rather than two.
      piece = ascii_for(line.substr(i, n));
    }
    if (out.size() + piece.size() > kMaxReasonBytes) {
      cut = true;
      break;
    }
    out += piece;
    i += n;
  }
  if (cut) {
    // Leaves room for the dots, so the result stays within kMaxReasonBytes. The text is pure ASCII
    // by now, so cutting at any byte splits no character.
    if (out.size() > kMaxReasonBytes - 3) out.resize(kMaxReasonBytes - 3);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "...";
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace marlith::platform::http
