// url_reference.cpp: RFC 3986 reference resolution over the encoded components that
// Boost.URL's parser finds; the parser only splits, it changes no octet.
#include "platform/url_reference.hpp"

#include <boost/url/parse.hpp>

namespace marlith::platform {

namespace urls = boost::urls;

namespace {

// Boost.URL's views as the standard one.
template <class View>
std::string_view text(const View& v) {
  // The result borrows characters and copies nothing, so it is usable just as long as the text
  // that the URL view points into.
  return std::string_view(v.data(), v.size());
}

}  // namespace

// Eats `in` from the front and builds `out`; a ".." takes the last segment off `out` again.
// "/a/b/../c" appends "/a" and "/b", then "/../" drops "/b" and leaves "/c" to append, which gives
// "/a/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto drop_last_segment = [&out] {
    // Without a "/" in `out` this empties it, so a surplus ".." stops at the root: "/../x" gives
    // "/x".
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // The second "/" stays, because it begins the next segment; the "/../" case keeps its last
      // "/" for the same reason.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The first segment, with its leading "/" when it has one.
      const std::size_t end = in.find('/', in.front() == '/' ? 1 : 0);
      // The search skips a leading "/", so `n` is at least 1 and the loop advances, and the empty
      // segment in "a//b" survives.
      const std::size_t n = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

Result<std::string> resolve_url_reference(const urls::url_view& base, std::string_view reference) {
  if (!base.has_scheme()) return fail(ErrorKind::InvalidInput, "not an absolute base URL");
  auto parsed = urls::parse_uri_reference(reference);
  if (!parsed) return fail(ErrorKind::InvalidInput, "{}", parsed.error().message());
  const urls::url_view& ref = *parsed;

  // Section 5.2.2, on encoded text. An absent component stays absent: "?" alone is an
  // empty query, which differs from none (section 5.3).
  const std::string_view ref_path = text(ref.encoded_path()), base_path = text(base.encoded_path());
  // These start as the base's parts, and the branches below replace what the reference brings
  // itself.
  std::string_view scheme = text(base.scheme());
  bool has_authority = base.has_authority();
  std::string_view authority = text(base.encoded_authority());
  std::string path;
  bool has_query = ref.has_query();
  std::string_view query = text(ref.encoded_query());
  if (ref.has_scheme()) {
    scheme = text(ref.scheme());
    has_authority = ref.has_authority();
    authority = text(ref.encoded_authority());
    path = remove_dot_segments(ref_path);
  } else if (ref.has_authority()) {
    has_authority = true;
    authority = text(ref.encoded_authority());
    path = remove_dot_segments(ref_path);
  } else if (ref_path.empty()) {
    // The base path is taken as it stands, dot segments included. The base's query comes along
    // unless the reference has one, so "#s" keeps it and "?" empties it.
    path = base_path;
    if (!ref.has_query()) {
      has_query = base.has_query();
      query = text(base.encoded_query());
    }
  } else if (ref_path.front() == '/') {
    path = remove_dot_segments(ref_path);
  } else {
    // Section 5.2.3: the base path up to its last "/", then the reference's path.
    std::string merged;
    if (base.has_authority() && base_path.empty()) {
      merged = "/";
    } else if (auto slash = base_path.rfind('/'); slash != std::string_view::npos) {
      merged = base_path.substr(0, slash + 1);
    }
    // With base path "/b/c/d" and reference "../g" this makes "/b/c/../g", which reduces to
    // "/b/g".
    merged += ref_path;
    path = remove_dot_segments(merged);
  }

  // Section 5.3.
  std::string out;
  const std::string_view fragment = text(ref.encoded_fragment());
  out.reserve(scheme.size() + authority.size() + path.size() + query.size() + fragment.size() + 8);
  out.append(scheme).push_back(':');
  if (has_authority) out.append("//").append(authority);
  out.append(path);
  if (has_query) out.append("?").append(query);
  // A fragment comes from the reference alone; the base's is dropped even for an empty reference.
  if (ref.has_fragment()) out.append("#").append(fragment);
  return out;
}

Result<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  auto parsed = urls::parse_uri(base);
  if (!parsed) return fail(ErrorKind::InvalidInput, "{}", parsed.error().message());
  return resolve_url_reference(*parsed, reference);
}

std::string without_url_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The last '@' ends the user information: a password may hold an unencoded '@'.
  std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace marlith::platform
