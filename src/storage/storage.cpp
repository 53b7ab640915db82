// storage.cpp: Range parsing, in-memory bodies, error mapping, key checks and the
// interface's default bodies.
#include "storage/storage.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "storage/xml_answers.hpp"

namespace marlith::storage {

namespace {

// Holds the logic that does not depend on one backend: a Range header becomes a ByteRange and then
// a response head, client failures become errors, keys are split and checked, and times are
// formatted. The Storage convenience methods go through head, read, put_file or list_keys with an
// option naming the wanted form, then reduce the answer to a simpler type and hand errors on as
// they came. The optional operations at the end answer "nothing done" as a success, so a backend
// overrides them only where it has something to offer.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal with one optional leading "+"; the whole text must be the number.
std::optional<std::uint64_t> parse_offset(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The digit check comes first because from_chars would accept "12x" as 12 and stop early.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text of digits alone can still fail here: 18446744073709551616 does not fit 64 bits and gives
  // no value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a window of a shared buffer. Holding the shared_ptr keeps the bytes alive after the
// creator has let go of them. The creator must keep offset + length within the content, and pos_
// never passes end_.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(std::shared_ptr<const Bytes> content, std::size_t offset, std::size_t length)
      : content_(std::move(content)), pos_(offset), end_(offset + length) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    // At the end of the window this is 0, which read_all takes as the end of the body.
    std::size_t n = std::min(buf.size(), end_ - pos_);
    if (n) std::copy_n(content_->data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<const Bytes> content_;
  std::size_t pos_;
  std::size_t end_;
};

// Shows control characters of a refused key as \xNN so the message stays one line.
std::string printable_key(std::string_view key) {
  std::string out;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count as
  // control characters, so UTF-8 text would be escaped.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// A store's XML error document as its code and message; none for other text.
std::optional<std::string> error_document_text(const std::optional<std::string>& cause) {
  auto doc = cause ? s3_error_document(*cause) : std::nullopt;
  // An error document without a code counts as none, so callers fall back to their other text.
  if (!doc || doc->first.empty()) return std::nullopt;
  return doc->second.empty() ? doc->first : doc->first + ": " + doc->second;
}

// Builds the error from the inside out: the cause is the inner text and the client's display text
// its context. On both paths the failure kind is set last, as the code on the finished error, so
// callers can class it without reading text.
Error client_failure_error(const StoreClientFailure& f) {
  using K = StoreClientFailure::Kind;
  // A refusal is classed by its kind, not its text, so it can read as the refusal
  // and the store's code; other causes keep their text for the classifier.
  if (f.kind == K::PermissionDenied || f.kind == K::Unauthenticated) {
    if (auto code = error_document_text(f.cause)) {
      std::string_view what = f.kind == K::PermissionDenied ? "access denied" : "not authenticated";
      Error e = Error(fmt::format("{} ({})", what, *code)).context(f.display);
      e.set_code({ErrorCode::Domain::StoreClient, static_cast<int>(f.kind)});
      return e;
    }
  }
  Error e(f.cause ? *f.cause : f.display);
  // Adds the display text only if it differs from the cause, or the message would say the same
  // thing twice.
  if (f.cause && *f.cause != f.display) e = std::move(e).context(f.display);
  e.set_code({ErrorCode::Domain::StoreClient, static_cast<int>(f.kind)});
  return e;
}

// Starts from the display text and adds the store's code and message if the cause is an error
// document. Any other cause is added raw, and only when the display text does not already contain
// it.
Error bucket_unavailable_from(std::string_view backend, const StoreClientFailure& f) {
  std::string detail = f.display;
  // The kind carries the class, so the store's error document can be shown as
  // its code and message rather than as raw XML.
  if (auto code = error_document_text(f.cause)) detail += ": " + *code;
  else if (f.cause && f.display.find(*f.cause) == std::string::npos) detail += ": " + *f.cause;
  return BucketUnavailable{backend_kind_name(backend), std::move(detail)}.into_error();
}

}  // namespace

// A missing, malformed or multi-part header gives the whole object, as if no range had been asked
// for; Unsatisfiable is kept for a range that was understood but selects nothing. With size 1000,
// "bytes=0-99" gives 0 to 99, "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable.
// Both ends of a span are inclusive.
ByteRange parse_byte_range(std::optional<std::string_view> range, std::uint64_t size) {
  if (!range || range->size() < 6 || range->substr(0, 6) != "bytes=") return ByteRange::whole();
  std::string_view rest = platform::ascii::trim_space(range->substr(6));
  if (rest.find(',') != std::string_view::npos) return ByteRange::whole();

  // A leading '-' asks for the last n bytes.
  if (!rest.empty() && rest.front() == '-') {
    if (rest.size() == 1 || (rest.size() == 2 && (rest[1] == '+' || rest[1] == '-'))) return ByteRange::whole();
    std::string_view digits = rest.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return ByteRange::whole();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) return ByteRange::whole();
    // Must come before the span is built: with size 0, size - 1 would wrap around to the largest
    // value.
    if (size == 0 || n == 0) return ByteRange::unsatisfiable();
    // A suffix longer than the object covers all of it: n = 5000 with size 1000 gives 0 to 999.
    return ByteRange::span(n > size ? 0 : size - n, size - 1);
  }

  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return ByteRange::whole();
  auto first = parse_offset(rest.substr(0, dash));
  if (!first) return ByteRange::whole();
  // This also catches size 0, so the size - 1 below can't wrap. It runs before the tail is looked
  // at, so "bytes=1000-abc" on 1000 bytes is unsatisfiable, not whole.
  if (*first >= size) return ByteRange::unsatisfiable();
  std::string_view tail = rest.substr(dash + 1);
  std::uint64_t last = size - 1;
  if (!tail.empty()) {
    auto l = parse_offset(tail);
    // A reversed range such as "bytes=5-2" is treated as malformed and gives the whole object.
    if (!l || *l < *first) return ByteRange::whole();
    // An end past the object is cut back: "bytes=900-5000" on 1000 bytes gives 900 to 999.
    last = std::min(*l, size - 1);
  }
  return ByteRange::span(*first, last);
}

std::unique_ptr<ByteReader> memory_reader(std::shared_ptr<const Bytes> content, std::size_t offset,
                                          std::size_t length) {
  return std::make_unique<MemoryReader>(std::move(content), offset, length);
}

std::unique_ptr<ByteReader> empty_reader() { return memory_reader(std::make_shared<const Bytes>(), 0, 0); }

// Reads until the reader answers 0 bytes. The limit is inclusive and is checked before each
// append, so the result never grows past it: with limit 10, a body of 10 bytes passes and one of
// 11 fails.
asio::awaitable<Result<Bytes>> read_all(ByteReader& reader, std::size_t limit) {
  Bytes out;
  // The buffer is live across the co_await, so its 64 KiB sit in the coroutine frame.
  char buf[65536];
  while (true) {
    auto n = co_await reader.read_some(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return fail("body larger than {} bytes", limit);
    out.append(buf, *n);
  }
}

// Ignores the case of the name and returns the first match. The view points into this response's
// headers, so it is valid only while they stay unchanged.
std::optional<std::string_view> RangedResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

RangedResponse ranged_response_head(const ByteRange& range, std::uint64_t size, std::string_view content_type) {
  RangedResponse r;
  switch (range.kind) {
    case ByteRange::Kind::Unsatisfiable:
      r.status = 416;
      // An empty body of known length: no chunked framing for nothing.
      r.headers.emplace_back("Content-Length", "0");
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      break;
    case ByteRange::Kind::Span:
      r.status = 206;
      r.headers.emplace_back("Content-Length", fmt::format("{}", range.last - range.first + 1));
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      r.headers.emplace_back("Content-Type", std::string(content_type));
      r.headers.emplace_back("Accept-Ranges", "bytes");
      break;
    case ByteRange::Kind::Whole:
      r.status = 200;
      r.headers.emplace_back("Content-Length", fmt::format("{}", size));
      r.headers.emplace_back("Content-Type", std::string(content_type));
      r.headers.emplace_back("Accept-Ranges", "bytes");
      break;
  }
  return r;
}

Error NotFound::into_error() const { return Error::of_kind(ErrorKind::NotFound, "not found: {}", key); }

Error BucketUnavailable::into_error() const {
  return Error::of_kind(ErrorKind::BucketUnavailable, "{} bucket unavailable: {}", backend, detail);
}

Error HomeWriteCorrupt::into_error() const {
  return Error::of_kind(ErrorKind::HomeWriteCorrupt, "home-bucket artifact {} failed content verification: {}", key,
                        detail);
}

// Returns literals, not the argument, so the view stays valid after the argument is gone.
std::string_view backend_kind_name(std::string_view backend) {
  if (backend == "s3") return "s3";
  if (backend == "gcs") return "gcs";
  if (backend == "azure") return "azure";
  return "object storage";
}

bool names_missing_bucket(std::string_view text) {
  std::string lower = platform::ascii::lower(text);
  // The markers must be lower case because the text is lowered before the search. The surrounding
  // tags or quotes keep a key that merely contains "nosuchbucket" from matching.
  static constexpr std::string_view markers[] = {
      "<code>nosuchbucket</code>",
      "\"code\":\"nosuchbucket\"",
      "<code>containernotfound</code>",
      "\"code\":\"containernotfound\"",
  };
  for (auto m : markers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

bool is_missing_bucket(const StoreClientFailure& failure) {
  using K = StoreClientFailure::Kind;
  // Other kinds, such as a refused permission, keep their own class whatever their text says.
  if (failure.kind != K::Generic && failure.kind != K::NotFound) return false;
  return failure.cause && names_missing_bucket(*failure.cause);
}

// No value means the object is simply not there, which callers can treat as an answer. A NotFound
// caused by a missing bucket is an error instead, so that a lost bucket does not pass for an
// absent object.
std::optional<Error> map_storage_error(std::string_view backend, const StoreClientFailure& failure, std::string_view op,
                                       std::string_view key) {
  if (failure.kind == StoreClientFailure::Kind::NotFound) {
    if (is_missing_bucket(failure)) return bucket_unavailable_from(backend, failure);
    return std::nullopt;
  }
  return client_failure_error(failure).context(fmt::format("{}: {} {}", backend, op, key));
}

// For operations where absence is no valid answer: NotFound becomes an error here too.
Error map_storage_error_strict(std::string_view backend, const StoreClientFailure& failure, std::string_view op,
                               std::string_view key) {
  if (is_missing_bucket(failure)) return bucket_unavailable_from(backend, failure);
  return client_failure_error(failure).context(fmt::format("{}: {} {}", backend, op, key));
}

// Returns the components as views into `key`, which must outlive them. Empty and "." components
// are dropped, so "a//./b" gives "a" and "b", and "." alone gives an empty list rather than an
// error.
Result<std::vector<std::string_view>> split_key(std::string_view key) {
  if (key.empty()) return fail("empty key");
  auto refuse = [&] { return fail("invalid key component in {}", printable_key(key)); };
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f || c == '\\') return refuse();
  if (key.front() == '/') return refuse();
  // Refuses a drive prefix such as "C:", which on Windows would lead a path away from its root;
  // the backslash above is a separator there.
  if (key.size() >= 2 && key[1] == ':' && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z')))
    return refuse();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` lets a trailing slash finish normally: for "a/", start equals the size and the last part
  // is empty and dropped.
  while (start <= key.size()) {
    std::size_t slash = key.find('/', start);
    std::size_t end = slash == std::string_view::npos ? key.size() : slash;
    std::string_view part = key.substr(start, end - start);
    if (part == "..") return refuse();
    // Applies to a component at any depth, not only the last.
    if (part.starts_with(".tmp-")) return refuse();
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> format_last_modified(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a floor: -1 second becomes day -1
  // with 86399 seconds left, that is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and every
  // 400-year era has 146097 days. For 1970-01-01 this gives 719468, era 4, day 135080 of the era,
  // year 369 of the era, and day 306 of that year.
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  std::int64_t doe = days - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp 10 and d 1, so m is 1, January.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 in that
  // example.
  if (m <= 2) y += 1;
  if (y < 0 || y > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (nanoseconds) {
    // Padding to nine digits keeps leading zeros: 1000 ns gives ".000001", and 500000000 gives
    // ".5". The trimming stops because a non-zero value has a non-zero digit.
    std::string frac = fmt::format("{:09}", nanoseconds);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// The spellings over the one call of each family.

asio::awaitable<Result<bool>> Storage::exists(std::string_view key) {
  auto head_answer = co_await head(key, {.want = HeadWant::Presence});
  if (!head_answer) co_return fail(std::move(head_answer.error()));
  co_return head_answer->has_value();
}

asio::awaitable<Result<std::optional<std::uint64_t>>> Storage::size(std::string_view key) {
  auto head_answer = co_await head(key, {.want = HeadWant::Size});
  if (!head_answer) co_return fail(std::move(head_answer.error()));
  if (!*head_answer) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>((*head_answer)->size);
}

asio::awaitable<Result<std::optional<ETag>>> Storage::head_etag(std::string_view key) {
  auto head_answer = co_await head(key, {.want = HeadWant::Etag});
  if (!head_answer) co_return fail(std::move(head_answer.error()));
  if (!*head_answer) co_return std::optional<ETag>();
  // An object without an ETag gives an empty ETag, so no value means only that the object is
  // missing.
  co_return std::optional<ETag>((*head_answer)->etag.value_or(ETag()));
}

asio::awaitable<Result<Bytes>> Storage::get(std::string_view key) {
  auto got = co_await read(key, {.form = ReadForm::Whole});
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->bytes);
}

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> Storage::get_with_etag(std::string_view key) {
  using Out = std::optional<std::pair<Bytes, ETag>>;
  auto got = co_await read(key, {.form = ReadForm::WithEtag});
  if (!got) co_return fail(std::move(got.error()));
  // The found flag separates a missing object from an empty one, whose bytes are empty too.
  if (!got->found) co_return Out();
  co_return Out(std::in_place, std::move(got->bytes), std::move(got->etag));
}

asio::awaitable<Result<RangedResponse>> Storage::get_ranged(std::string_view key,
                                                            std::optional<std::string_view> range) {
  auto got = co_await read(key, {.form = ReadForm::Ranged, .range = range});
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->ranged);
}

asio::awaitable<Result<bool>> Storage::put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                          std::optional<std::string_view> content_type) {
  auto created = co_await put_file(key, spool_path, {.content_type = content_type});
  if (!created) co_return fail(std::move(created.error()));
  // Keeps only whether put_file answered with a value; put_file_if_absent_md5 passes that value
  // on.
  co_return created->has_value();
}

asio::awaitable<Result<std::optional<std::string>>> Storage::put_file_if_absent_md5(
    std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) {
  co_return co_await put_file(key, spool_path, {.content_type = content_type});
}

asio::awaitable<Result<std::vector<ListEntry>>> Storage::list(std::string_view prefix) {
  co_return co_await list_keys(prefix, {.form = ListForm::Level});
}

namespace {

// Drops the modification time and turns an absent ETag into an empty one.
std::vector<KeyEntry> key_entries(std::vector<ListEntry> entries) {
  std::vector<KeyEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(KeyEntry{std::move(e.key), std::move(e.etag).value_or(ETag()), e.size});
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<KeyEntry>>> Storage::list_all(std::string_view prefix) {
  auto listed = co_await list_keys(prefix, {.form = ListForm::All});
  if (!listed) co_return fail(std::move(listed.error()));
  co_return key_entries(std::move(*listed));
}

asio::awaitable<Result<std::vector<KeyEntry>>> Storage::list_page(std::string_view prefix,
                                                                  std::optional<std::string_view> start_after,
                                                                  std::size_t limit) {
  auto listed = co_await list_keys(prefix, {.form = ListForm::Page, .start_after = start_after, .limit = limit});
  if (!listed) co_return fail(std::move(listed.error()));
  co_return key_entries(std::move(*listed));
}

// `start_after` is exclusive and compared by bytes: from a, b, c, d with start_after "b" and limit
// 1 the page is c. `all` must be sorted by key, or passing the last key of a page as the next
// start_after would skip entries.
std::vector<ListEntry> page_of(std::vector<ListEntry> all, std::optional<std::string_view> start_after,
                               std::size_t limit) {
  std::vector<ListEntry> page;
  for (auto& e : all) {
    if (page.size() >= limit) break;
    if (start_after && !(std::string_view(e.key) > *start_after)) continue;
    page.push_back(std::move(e));
  }
  return page;
}

// Default bodies.

std::optional<CopyTarget> Storage::copy_target() const { return std::nullopt; }

asio::awaitable<Result<std::optional<std::string>>> Storage::credential_identity() {
  co_return std::optional<std::string>();
}

asio::awaitable<Result<CopyOutcome>> Storage::copy_from(const CopyTarget&, std::string_view, std::string_view,
                                                        std::uint64_t) {
  // Not an error: the caller learns that no copy was made.
  co_return CopyOutcome::not_copied();
}

asio::awaitable<Result<std::optional<StoreChecksum>>> Storage::confirm_stored_md5(std::string_view, std::string_view) {
  co_return std::optional<StoreChecksum>();
}

}  // namespace marlith::storage
