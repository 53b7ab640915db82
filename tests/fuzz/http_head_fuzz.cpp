// http_head_fuzz.cpp: the header fields of a request head, from arbitrary bytes read as
// "Name: value" lines, through every reader of them that runs before a handler's own
// code: credentials, format negotiation, If-None-Match, Range and HTTP dates.
// (The request line and the framing are Boost.Beast's parser on the socket.)
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/auth.hpp"
#include "app/read_answers.hpp"
#include "platform/http_server/message.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace http = marlith::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t object_size = 0;
  for (int i = 0; i < 8; ++i) object_size = object_size << 8 | data[i];
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  http::Headers headers;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!http::Headers::valid_name(name) || !http::Headers::valid_value(value)) continue;
    headers.add(name, value);
  }

  (void)marlith::parse_basic_auth(headers);
  (void)marlith::negotiate_simple_format(headers);
  std::array<std::string_view, 2> etags{"\"abc\"", "W/\"abc\""};
  (void)marlith::if_none_match_hits(headers, etags);

  auto range = marlith::storage::parse_byte_range(marlith::usable_header(headers, "range"), object_size);
  if (range.kind == marlith::storage::ByteRange::Kind::Span && !(range.first <= range.last && range.last < object_size))
    std::abort();
  (void)marlith::storage::ranged_response_head(range, object_size, "application/octet-stream");

  for (auto name : {"if-modified-since", "date", "last-modified"})
    if (auto v = headers.get(name)) {
      if (auto t = marlith::platform::parse_http_date(*v, marlith::platform::UtcTime{})) {
        if (auto back = marlith::platform::format_http_date(*t))
          if (!marlith::platform::parse_http_date(*back, marlith::platform::UtcTime{})) std::abort();
      }
    }
  return 0;
}
