// node_region.cpp: region from setting, environment, DMI data and instance metadata.
#include "storage/node_region.hpp"

#include <fstream>
#include <iterator>

#include "platform/unicode.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/async_primitives.hpp"
#include "platform/ascii.hpp"

namespace marlith::storage {
namespace {

namespace log = platform::log;
using Method = MetadataRequest::Method;

// Works out which region the node runs in, taking the first source that gives one.
// detect_node_region tries the setting, then two environment variables, then identifies the cloud
// vendor from local files and asks that vendor's metadata service. RegionProbe supplies the file
// paths, base URLs, environment lookup, client and time limit used on the way. A source that fails
// or has nothing yields an empty optional instead of an error, so an undetected region is an
// ordinary result.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

// The characters HTTP allows in a header name.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control characters other than tab are refused because a line break inside a value would end the
// header early. Bytes from 0x80 up pass.
bool valid_header(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return false;
  for (unsigned char c : h.first)
    if (!token_char(c)) return false;
  // Must be unsigned: as a signed char, a byte from 0x80 up would be negative and fail the < 0x20
  // test.
  for (unsigned char c : h.second)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A variable that is set but blank counts as unset, so the caller goes on to the next name. "
// EU-West-1 " gives "eu-west-1".
std::optional<std::string> env_region(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  std::string_view t = platform::trim_unicode_white_space(*v);
  if (t.empty()) return std::nullopt;
  return platform::ascii::lower(t);
}

void log_outcome(const std::optional<NodeRegion>& r) {
  if (!r) {
    log::info("marlith::node_region", "node region not detected; serving region-agnostic");
    return;
  }
  log::info("marlith::node_region", "node region detected",
            {{"provider", r->provider ? cloud_vendor_name(*r->provider) : std::string_view("none")},
             {"region", r->region},
             {"source", region_source_name(r->source)}});
}

}  // namespace

std::string_view cloud_vendor_name(CloudVendor vendor) {
  switch (vendor) {
    case CloudVendor::Aws: return "Aws";
    case CloudVendor::Gcp: return "Gcp";
    case CloudVendor::Azure: return "Azure";
  }
  return "Aws";
}

std::string_view region_source_name(RegionSource source) {
  return source == RegionSource::Explicit ? "Explicit" : "Detected";
}

MetadataRequest metadata_request_spec(Method method, std::string_view url,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  return MetadataRequest{method, std::string(url), std::move(headers)};
}

MetadataClient http_metadata_client(asio::any_io_executor executor) {
  platform::HttpClientOptions options;
  // Metadata services sit next to the instance and answer quickly, so one second is enough, and
  // elsewhere it keeps detection from stalling startup for long.
  options.connect_timeout = std::chrono::seconds(1);
  options.total_timeout = std::chrono::seconds(1);
  options.proxy = platform::ProxyMode::None;
  options.http2 = false;
  auto client = platform::HttpClient::create(std::move(executor), std::move(options));
  // An empty client is a valid result: fetch_metadata checks for it and reports no answer.
  if (!client) return {};
  return [client = std::move(*client)](const MetadataRequest& req) -> asio::awaitable<std::optional<MetadataResponse>> {
    platform::ClientRequest request;
    request.method = req.method == Method::Put ? "PUT" : "GET";
    request.url = req.url;
    for (const auto& [name, value] : req.headers) request.headers.add(name, value);
    // The answers are a few words; anything long is not a metadata service.
    auto fetched = co_await client.fetch(std::move(request), 64 * 1024);
    if (!fetched) co_return std::nullopt;
    // The status is passed on unjudged; fetch_metadata decides which ones count.
    co_return MetadataResponse{static_cast<unsigned>(fetched->status), std::move(fetched->body)};
  };
}

// The word must be given in lower case, since only the file content is lowered. Files that cannot
// be read are skipped.
bool dmi_mentions(const RegionProbe& probe, std::string_view word) {
  for (const auto& path : probe.dmi_files) {
    auto content = read_text_file(path);
    if (content && platform::ascii::lower(*content).find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<CloudVendor> detect_cloud_vendor(const RegionProbe& probe) {
  if (dmi_mentions(probe, "amazon ec2")) return CloudVendor::Aws;
  // Some EC2 machines show themselves by a hypervisor UUID that starts with "ec2", so this is a
  // second chance for AWS before the other vendors are tried.
  if (auto uuid = read_text_file(probe.hypervisor_uuid)) {
    // Skips leading blanks and the range tab to carriage return, so "\nEC2E1916" is still matched
    // by its first three characters. A shorter text simply fails to match.
    std::string_view u = *uuid;
    while (!u.empty() && (u.front() == ' ' || (u.front() >= '\t' && u.front() <= '\r'))) u.remove_prefix(1);
    if (platform::ascii::lower(u.substr(0, 3)) == "ec2") return CloudVendor::Aws;
  }
  if (dmi_mentions(probe, "google")) return CloudVendor::Gcp;
  if (dmi_mentions(probe, "microsoft corporation")) return CloudVendor::Azure;
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> fetch_metadata(const RegionProbe& probe, const MetadataRequest& request) {
  if (!probe.client) co_return std::nullopt;
  // Header values may come from an earlier answer, such as the AWS token, so they are checked
  // before being sent.
  for (const auto& h : request.headers)
    if (!valid_header(h)) co_return std::nullopt;
  // Wrapped so the time limit holds whatever the client does.
  auto send = [](MetadataClient client,
                 MetadataRequest req) -> asio::awaitable<Result<std::optional<MetadataResponse>>> {
    // This frame holds the client and the request by value. A coroutine made from a lambda reads
    // its captures through the lambda object, so both must live until the call ends.
    co_return co_await client(req);
  };
  auto call = send(probe.client, request);
  // The limit applies to each request, so the two AWS steps together may take twice as long.
  auto answer = co_await platform::with_timeout(std::move(call), probe.request_limit);
  // The outer check covers a timeout or failure of the call, the inner one a client that had no
  // answer.
  if (!answer || !*answer) co_return std::nullopt;
  const MetadataResponse& r = **answer;
  // An error page's body must not be taken for a region or a token.
  if (r.status < 200 || r.status > 299) co_return std::nullopt;
  co_return r.body;
}

asio::awaitable<std::optional<std::string>> fetch_cloud_region(const RegionProbe& probe, CloudVendor vendor) {
  switch (vendor) {
    case CloudVendor::Aws: {
      // EC2 hands out a session token by PUT, which the following GET presents; 21600 seconds is
      // six hours.
      const auto token_request = metadata_request_spec(Method::Put, probe.aws_metadata + "/latest/api/token",
                                                       {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
      auto token = co_await fetch_metadata(probe, token_request);
      std::vector<std::pair<std::string, std::string>> headers;
      // With no token, or a blank one, the region is still requested without the header, which
      // works where the service does not insist on tokens.
      if (token) {
        std::string_view t = platform::trim_unicode_white_space(*token);
        if (!t.empty()) headers.emplace_back("X-aws-ec2-metadata-token", std::string(t));
      }
      const auto region_request = metadata_request_spec(
          Method::Get, probe.aws_metadata + "/latest/meta-data/placement/region", std::move(headers));
      co_return co_await fetch_metadata(probe, region_request);
    }
    case CloudVendor::Gcp: {
      // This service is asked for the zone, not the region, so the answer goes through
      // zone_to_region.
      const auto request = metadata_request_spec(Method::Get, probe.gcp_metadata + "/computeMetadata/v1/instance/zone",
                                                 {{"Metadata-Flavor", "Google"}});
      auto zone = co_await fetch_metadata(probe, request);
      if (!zone) co_return std::nullopt;
      co_return zone_to_region(*zone);
    }
    case CloudVendor::Azure: {
      // The service requires the Metadata header, and format=text makes it answer with the bare
      // location instead of JSON.
      const auto request = metadata_request_spec(
          Method::Get, probe.azure_metadata + "/metadata/instance/compute/location?api-version=2021-02-01&format=text",
          {{"Metadata", "true"}});
      co_return co_await fetch_metadata(probe, request);
    }
  }
  co_return std::nullopt;
}

// "projects/42/zones/europe-west1-b" is first cut to "europe-west1-b" after the last slash, then
// to "europe-west1" by dropping the zone letter.
std::string zone_to_region(std::string_view zone) {
  std::string_view z = platform::trim_unicode_white_space(zone);
  if (auto slash = z.rfind('/'); slash != std::string_view::npos) z = z.substr(slash + 1);
  z = platform::trim_unicode_white_space(z);
  // True only when exactly one character follows the last dash: 14 - 12 == 2 for "europe-west1-b",
  // but 8 - 2 == 6 for "us-east1", which stays whole.
  if (auto dash = z.rfind('-'); dash != std::string_view::npos && z.size() - dash == 2) {
    char c = z.back();
    // The letter test keeps names that end in a digit, so "eu-west-1" is not cut to "eu-west".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) z = z.substr(0, dash);
  }
  return std::string(z);
}

std::string normalize_region(std::string_view text) {
  return platform::ascii::lower(platform::trim_unicode_white_space(text));
}

asio::awaitable<std::optional<NodeRegion>> detect_node_region(std::optional<std::string> node_region_setting,
                                                              const RegionProbe& probe) {
  std::optional<NodeRegion> found;
  if (node_region_setting) {
    std::string_view t = platform::trim_unicode_white_space(*node_region_setting);
    // An explicit region says nothing about the vendor, so the provider stays empty. A blank
    // setting falls through to detection.
    if (!t.empty()) found = NodeRegion{platform::ascii::lower(t), std::nullopt, RegionSource::Explicit};
  }
  // The order gives AWS_REGION precedence. A hit names AWS as the provider on the variable's word,
  // without looking at the machine.
  for (std::string_view name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (found) break;
    if (auto r = env_region(probe.env, name))
      found = NodeRegion{std::move(*r), CloudVendor::Aws, RegionSource::Detected};
  }
  if (!found) {
    // A recognised vendor alone is not enough: if its metadata gives no region, the result stays
    // empty.
    if (auto vendor = detect_cloud_vendor(probe)) {
      auto raw = co_await fetch_cloud_region(probe, *vendor);
      if (raw) {
        std::string region = normalize_region(*raw);
        // An answer of nothing but white space trims to empty and is treated as no region.
        if (!region.empty()) found = NodeRegion{std::move(region), *vendor, RegionSource::Detected};
      }
    }
  }
  log_outcome(found);
  co_return found;
}

}  // namespace marlith::storage
