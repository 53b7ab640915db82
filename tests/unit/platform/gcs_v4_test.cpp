#include "platform/gcs_v4.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace marlith::platform::gcs_v4 {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text(json::Value v, std::string_view key) {
  auto f = v.find(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// Google's published conformance cases for V4 signed URLs, against its dummy key.
TEST(GcsV4, MatchesThePublishedConformanceCases) {
  const std::string dir = std::string(MARLITH_FIXTURES) + "/gcs-v4-signing/";
  auto account_text = slurp(dir + "test_service_account.json");
  auto cases_text = slurp(dir + "v4_signatures.json");
  auto account = json::parse(account_text);
  auto cases = json::parse(cases_text);
  ASSERT_TRUE(account && cases);
  const std::string email = text(account->root(), "client_email"), key = text(account->root(), "private_key");

  // Host selection the signer does not offer: other hostnames, endpoints, emulators, universes.
  const std::vector<std::string> unsupported{"hostname", "clientEndpoint", "emulatorHostname", "universeDomain",
                                             "bucketBoundHostname"};
  std::vector<std::string> skipped;
  int checked = 0;
  for (auto c : cases->root().find("signingV4Tests")->elements()) {
    const std::string name = text(c, "description"), style = text(c, "urlStyle");
    bool skip = style == "BUCKET_BOUND_HOSTNAME";
    for (const auto& u : unsupported) skip = skip || c.find(u).has_value();
    if (skip) {
      skipped.push_back(name);
      continue;
    }
    SCOPED_TRACE(name);
    const std::string bucket = text(c, "bucket"), object = text(c, "object");
    sigv4::Request r;
    r.method = text(c, "method");
    if (style == "VIRTUAL_HOSTED_STYLE") {
      r.host = bucket + ".storage.googleapis.com";
      r.path = "/" + sigv4::uri_encode(object, true);
    } else {
      r.host = "storage.googleapis.com";
      r.path = "/" + bucket + (object.empty() ? "" : "/" + sigv4::uri_encode(object, true));
    }
    if (auto h = c.find("headers"))
      for (auto m : h->members()) r.headers.emplace_back(std::string(m.key()), std::string(m.value().as_string()));
    if (auto q = c.find("queryParameters"))
      for (auto m : q->members()) r.query.emplace_back(std::string(m.key()), std::string(m.value().as_string()));
    int y, mo, d, hh, mi, ss;
    ASSERT_EQ(std::sscanf(text(c, "timestamp").c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &hh, &mi, &ss), 6);
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(
        days_from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}) * 86400 + hh * 3600 + mi * 60 + ss));
    const auto expires = std::chrono::seconds(c.find("expiration")->as_uint64());
    const std::string scheme = text(c, "scheme").empty() ? "https" : text(c, "scheme");
    auto signed_url = sign_url(scheme, r, email, key, when, expires);
    ASSERT_TRUE(signed_url) << signed_url.error().to_string();
    EXPECT_EQ(signed_url->canonical_request, text(c, "expectedCanonicalRequest"));
    EXPECT_EQ(signed_url->string_to_sign, text(c, "expectedStringToSign"));
    EXPECT_EQ(signed_url->url, text(c, "expectedUrl"));
    ++checked;
  }
  EXPECT_GE(checked, 15);
  for (const auto& s : skipped) std::printf("  not offered by this signer: %s\n", s.c_str());
}

}  // namespace
}  // namespace marlith::platform::gcs_v4
