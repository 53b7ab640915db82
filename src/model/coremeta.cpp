// coremeta.cpp: RFC 822-style core-metadata reading and METADATA extraction from wheels.
#include "model/coremeta.hpp"

#include <algorithm>
#include <exception>

#include <unordered_set>

#include "platform/ascii.hpp"
#include "platform/runtime.hpp"
#include "platform/siphash.hpp"
#include "platform/unicode.hpp"
#include "platform/zip.hpp"

namespace marlith {
namespace {

struct NameHash {
  std::size_t operator()(unsigned __int128 h) const { return static_cast<std::size_t>(h); }
};

bool is_metadata_member(std::string_view name) {
  constexpr std::string_view suffix = ".dist-info/METADATA";
  return name.size() >= suffix.size() && name.ends_with(suffix) && std::ranges::count(name, '/') == 1;
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every character dropped is ASCII, so bytes can be tested one by one.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
    out.push_back(ch);
  }
  return out;
}

namespace {

struct Header {
  std::string_view name;
  std::string value;
};

// The header section of `text` (decoded and cleaned already), and where its body starts.
void read_headers(const std::string& text, std::vector<Header>& headers, std::optional<std::size_t>& body_start) {
  std::optional<std::size_t> current;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = next;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      body_start = next;
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (current) {
        std::string& v = headers[*current].value;
        v.push_back('\n');
        v.append(platform::trim_leading_unicode_white_space(line));
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({platform::trim_unicode_white_space(line.substr(0, colon)),
                       std::string(platform::trim_leading_unicode_white_space(line.substr(colon + 1)))});
    current = headers.size() - 1;
  }
}

// A CR that ends the text ends the last line for both readers alike.
bool has_lone_carriage_return(std::string_view headers) {
  for (std::size_t cr = headers.find('\r'); cr != std::string_view::npos; cr = headers.find('\r', cr + 1))
    if (cr + 1 < headers.size() && headers[cr + 1] != '\n') return true;
  return false;
}

CoreMetadataIdentity identity_of(const std::vector<Header>& headers, std::string_view header_text) {
  CoreMetadataIdentity id;
  id.lone_carriage_return = has_lone_carriage_return(header_text);
  for (const Header& h : headers) {
    std::string_view value = platform::trim_unicode_white_space(h.value);
    if (value.empty()) continue;
    const std::string name = platform::ascii::lower(h.name);
    if (name == "name") id.names.emplace_back(value);
    if (name == "version") id.versions.emplace_back(value);
  }
  return id;
}

}  // namespace

CoreMetadataIdentity parse_core_metadata_identity(std::string_view bytes) {
  const std::string text = strip_control_chars(platform::decode_utf8_lossy(bytes));
  std::vector<Header> headers;
  std::optional<std::size_t> body_start;
  read_headers(text, headers, body_start);
  return identity_of(headers, std::string_view(text).substr(0, body_start.value_or(text.size())));
}

std::optional<CoreMetadataIdentity> parse_core_metadata_identity_prefix(std::string_view head) {
  const std::string text = strip_control_chars(platform::decode_utf8_lossy(head));
  std::vector<Header> headers;
  std::optional<std::size_t> body_start;
  read_headers(text, headers, body_start);
  if (!body_start) return std::nullopt;
  return identity_of(headers, std::string_view(text).substr(0, *body_start));
}

CoreMetadata parse_core_metadata(std::string_view bytes) {
  const std::string text = strip_control_chars(platform::decode_utf8_lossy(bytes));
  std::vector<Header> headers;
  std::optional<std::size_t> body_start;
  read_headers(text, headers, body_start);

  CoreMetadata m;
  std::optional<std::string> description_header;
  std::optional<std::string> license_expression;
  for (const Header& h : headers) {
    std::string_view value = platform::trim_unicode_white_space(h.value);
    if (value.empty()) continue;
    const std::string name = platform::ascii::lower(h.name);
    if (name == "version") {
      m.version = std::string(value);
    } else if (name == "summary") {
      m.summary = std::string(value);
    } else if (name == "author") {
      m.author = std::string(value);
    } else if (name == "author-email") {
      m.author_email = std::string(value);
    } else if (name == "license") {
      m.license = std::string(value);
    } else if (name == "license-expression") {
      license_expression = std::string(value);
    } else if (name == "keywords") {
      m.keywords = std::string(value);
    } else if (name == "requires-python") {
      m.requires_python = std::string(value);
    } else if (name == "description") {
      description_header = std::string(value);
    } else if (name == "description-content-type") {
      m.description_content_type = std::string(value);
    } else if (name == "classifier") {
      m.classifiers.emplace_back(value);
    } else if (name == "requires-dist") {
      m.requires_dist.emplace_back(value);
    } else if (name == "home-page") {
      m.project_urls.emplace_back("Homepage", std::string(value));
    } else if (name == "project-url") {
      std::size_t comma = value.find(',');
      if (comma == std::string_view::npos) continue;
      m.project_urls.emplace_back(std::string(platform::trim_unicode_white_space(value.substr(0, comma))),
                                  std::string(platform::trim_unicode_white_space(value.substr(comma + 1))));
    }
  }
  if (license_expression) m.license = std::move(license_expression);

  std::string_view body =
      body_start ? platform::trim_unicode_white_space(std::string_view(text).substr(*body_start)) : std::string_view();
  if (!body.empty()) {
    m.description = std::string(body);
  } else {
    m.description = std::move(description_header);
  }
  return m;
}

WheelMetadataOutcome extract_wheel_metadata(std::string path) {
  auto source = platform::zip::open_file_source(path);
  if (!source) return {WheelMetadataOutcome::Kind::Missing, {}};
  return extract_wheel_metadata_from(std::move(*source));
}

WheelMetadataOutcome extract_wheel_metadata_from(std::unique_ptr<platform::zip::Source> source) {
  using Kind = WheelMetadataOutcome::Kind;
  auto archive = platform::zip::Archive::open(std::move(source));
  if (!archive) return {Kind::Missing, {}};
  // The end record's count decides before any directory record is read, so
  // a crafted count cannot make the walk below allocate or run long.
  if (archive->entry_count() > kMaxWheelEntries) return {Kind::TooLarge, {}};

  // The whole directory is walked: a damaged record anywhere makes the
  // archive unreadable, even after the member has been seen.
  std::optional<platform::zip::Entry> chosen;
  // Names are remembered by a keyed 128-bit hash: 16 bytes an entry, however long
  // the names, and no name can be made to collide with another.
  std::unordered_set<unsigned __int128, NameHash> seen;
  std::optional<std::string> duplicate;
  const platform::SipKey k0 = platform::next_thread_sip_key();
  const platform::SipKey k1 = platform::next_thread_sip_key();
  auto cursor = archive->entries();
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return {Kind::Missing, {}};
    if (!*entry) break;
    if (!duplicate) {
      std::string key = platform::zip::reader_name_key(**entry);
      auto h = (static_cast<unsigned __int128>(platform::siphash24(k0, key)) << 64) | platform::siphash24(k1, key);
      if (!seen.insert(h).second) duplicate = std::move(key);
    }
    if (!chosen && is_metadata_member((*entry)->name)) chosen = std::move(**entry);
  }
  if (!chosen) return {Kind::Missing, {}, std::move(duplicate)};

  auto data = archive->read(*chosen, kMaxWheelMetadataBytes);
  if (!data) return {Kind::Missing, {}, std::move(duplicate)};
  if (!*data) {
    // Too large to keep, but its headers come first and still say whose wheel it is.
    auto head = archive->read_prefix(*chosen, kMaxWheelMetadataBytes);
    return {Kind::TooLarge, {}, std::move(duplicate), head ? std::move(*head) : std::string()};
  }
  return {Kind::Found, std::move(**data), std::move(duplicate)};
}

boost::asio::awaitable<Result<WheelMetadataOutcome>> extract_wheel_metadata_on_pool(std::string path) {
  // A named job, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto job = [path = std::move(path)]() -> Result<WheelMetadataOutcome> {
    // The top of a pool job: an exception here (out of memory) must reach
    // the awaiting handler as a failed task, not unwind the pool thread.
    try {
      return extract_wheel_metadata(path);
    } catch (const std::exception&) {
      return fail("Metadata extraction task failed");
    }
  };
  Result<WheelMetadataOutcome> outcome = co_await platform::run_blocking(std::move(job));
  co_return outcome;
}

}  // namespace marlith
