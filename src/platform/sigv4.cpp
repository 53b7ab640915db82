// sigv4.cpp: canonical request, string to sign and the derived signing key.
#include "platform/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/hmac.hpp"

namespace marlith::platform::sigv4 {
namespace {

// Signs requests with AWS Signature Version 4, either as extra headers (sign_headers) or as a
// presigned query string (presign_query). Both work on a copy of the request, build the canonical
// request, hash it into the string to sign, and sign that with a key derived from secret, date,
// region and service. One timestamp feeds all the steps, because the date in the scope must match
// the date in the key.
std::string trim_spaces(std::string_view v) {
  // Leading and trailing blanks go, inner runs of blanks become one space.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading blanks
      // are dropped and trailing ones never written: "  a  b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string as_text(const Mac256& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }

struct Canon {
  std::string headers;  // "name:value\n" lines
  std::string signed_names;
};

// Builds the header block and the list of signed names in one pass over the sorted names. Two
// headers x-a with values 1 and 2 give the line "x-a:1,2" and a single x-a in signed_names.
Canon canonical_headers(const Request& r) {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("host", r.host);
  for (const auto& [n, v] : r.headers) h.emplace_back(ascii::lower(n), trim_spaces(v));
  // Names are already lower case here, and the stable sort keeps repeated names in the order the
  // request gave them, which fixes the order of the joined values.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Canon c;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && h[i].first == h[i - 1].first) {
      // Repeated names join with commas on one line.
      c.headers.pop_back();
      c.headers += "," + h[i].second + "\n";
      continue;
    }
    c.headers += h[i].first + ":" + h[i].second + "\n";
    if (!c.signed_names.empty()) c.signed_names += ';';
    c.signed_names += h[i].first;
  }
  return c;
}

std::string date_part(std::string_view amz) { return std::string(amz.substr(0, 8)); }

std::string scope_text(std::string_view amz, const Scope& s) {
  return fmt::format("{}/{}/{}/aws4_request", date_part(amz), s.region, s.service);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a byte above 127 would otherwise be negative and not format as two
  // hex digits.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (auto& [n, v] : query) enc.emplace_back(uri_encode(n, false), uri_encode(v, false));
  // Sorting comes after encoding because the order can differ: a raw '{' sorts after 'a', but its
  // encoded form starts with '%' and sorts before it. Equal names are ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [n, v] : enc) {
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

std::string canonical_request(const Request& r, std::string_view signed_query) {
  Canon c = canonical_headers(r);
  // Each header line already ends in a newline, so the one in the format leaves an empty line
  // before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.path.empty() ? "/" : r.path, signed_query, c.headers,
                     c.signed_names, r.payload_hash);
}

std::string string_to_sign(std::string_view amz, const Scope& scope, std::string_view canonical) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz, scope_text(amz, scope),
                     crypto::hex_lower(crypto::sha256(canonical)));
}

std::string signature(std::string_view secret, std::string_view amz, const Scope& scope, std::string_view to_sign) {
  // Each step's raw 32-byte result keys the next HMAC; only the final signature is turned into
  // hex. Using hex text in between would give a different key.
  std::string k = as_text(hmac_sha256("AWS4" + std::string(secret), date_part(amz)));
  k = as_text(hmac_sha256(k, scope.region));
  k = as_text(hmac_sha256(k, scope.service));
  k = as_text(hmac_sha256(k, "aws4_request"));
  return crypto::hex_lower(hmac_sha256(k, to_sign));
}

std::vector<std::pair<std::string, std::string>> sign_headers(const Request& request, const Scope& scope,
                                                              const Credentials& creds,
                                                              std::chrono::system_clock::time_point now) {
  const std::string amz = amz_date(now);
  std::vector<std::pair<std::string, std::string>> added{{"x-amz-date", amz},
                                                         {"x-amz-content-sha256", request.payload_hash}};
  if (creds.session_token) added.emplace_back("x-amz-security-token", *creds.session_token);
  Request r = request;
  // The added headers join the copy before signing, so they are covered by the signature;
  // Authorization is appended later and is not.
  r.headers.insert(r.headers.end(), added.begin(), added.end());
  const std::string canon = canonical_request(r, canonical_query(r.query));
  const std::string sig = signature(creds.secret, amz, scope, string_to_sign(amz, scope, canon));
  added.emplace_back("Authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.key_id,
                                 scope_text(amz, scope), canonical_headers(r).signed_names, sig));
  return added;
}

std::string presign_query(const Request& request, const Scope& scope, const Credentials& creds,
                          std::chrono::system_clock::time_point now, std::chrono::seconds expires) {
  const std::string amz = amz_date(now);
  Request r = request;
  r.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  r.query.emplace_back("X-Amz-Credential", fmt::format("{}/{}", creds.key_id, scope_text(amz, scope)));
  r.query.emplace_back("X-Amz-Date", amz);
  r.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  // The names come from the headers alone, so adding query parameters before or after this line
  // does not change them.
  r.query.emplace_back("X-Amz-SignedHeaders", canonical_headers(r).signed_names);
  if (creds.session_token) r.query.emplace_back("X-Amz-Security-Token", *creds.session_token);
  r.payload_hash = "UNSIGNED-PAYLOAD";
  // All parameters, the session token included, must be in place by now. The signature is computed
  // over this exact string and then appended outside the sorted order, since it cannot cover
  // itself.
  const std::string query = canonical_query(r.query);
  const std::string canon = canonical_request(r, query);
  return query + "&X-Amz-Signature=" + signature(creds.secret, amz, scope, string_to_sign(amz, scope, canon));
}

}  // namespace marlith::platform::sigv4
