// url_reference.hpp: resolving a URL reference against a base (RFC 3986 section 5) on the
// text as written. Percent-encoded octets stay encoded and only literal "." and ".."
// segments are removed, so "a%2Fb" keeps naming one segment and "..%2F.." names no
// parent. (Boost.URL 1.81's resolve normalises the path first and decodes %2F into a
// separator, which makes a listed URL name another resource.)
#pragma once

#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::platform {

// The target URL of `reference` resolved against `base`, as text. `base` must carry a
// scheme. Refusals: "not an absolute base URL" (a base without scheme), or the URL
// parser's message for a reference that is not a URI reference; kind InvalidInput.
[[nodiscard]] Result<std::string> resolve_url_reference(const boost::urls::url_view& base, std::string_view reference);

// The same with the base as text; a base that does not parse as a URI is refused with
// the parser's message.
[[nodiscard]] Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// RFC 3986 section 5.2.4 on an encoded path.
std::string remove_dot_segments(std::string_view path);

// The URL as written, less the user name and password of its authority, for
// messages and logs: "https://u:p@host/x" gives "https://host/x"; a text without
// credentials, a URL or not, comes back unchanged.
std::string without_url_credentials(std::string_view url);

}  // namespace marlith::platform
