// node_region.hpp: finds this node's region once at start-up (the setting, the
// AWS region variables, else the cloud's instance-metadata service picked from
// the firmware's DMI data), so reads can prefer the bucket in the same region.
// Nothing here fails: every problem ends without a region.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/bucket_entries.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

enum class CloudVendor : std::uint8_t { Aws, Gcp, Azure };
enum class RegionSource : std::uint8_t { Explicit, Detected };

std::string_view cloud_vendor_name(CloudVendor vendor);    // "Aws", "Gcp", "Azure"
std::string_view region_source_name(RegionSource source);  // "Explicit", "Detected"

struct NodeRegion {
  std::string region;  // never empty, ASCII lower case
  std::optional<CloudVendor> provider;
  RegionSource source = RegionSource::Detected;
  bool operator==(const NodeRegion&) const = default;
};

struct MetadataRequest {
  enum class Method : std::uint8_t { Get, Put };
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  bool operator==(const MetadataRequest&) const = default;
};

MetadataRequest metadata_request_spec(MetadataRequest::Method method, std::string_view url,
                                      std::vector<std::pair<std::string, std::string>> headers);

struct MetadataResponse {
  unsigned status = 0;
  std::string body;
};

// Sends one request once, over plain HTTP with no proxy at all; none on a
// transport failure. The real one is the general HTTP client built with no proxy
// and a 1-second request time-out.
using MetadataClient = std::function<asio::awaitable<std::optional<MetadataResponse>>(const MetadataRequest&)>;

// The general HTTP client with no proxy at all and a 1-second limit per request;
// empty when it cannot be built.
MetadataClient http_metadata_client(asio::any_io_executor executor);

// Where detection looks. The defaults are the real places; tests point them elsewhere.
struct RegionProbe {
  EnvLookup env = process_env;
  // Read in this order by dmi_mentions.
  std::vector<std::string> dmi_files = {"/sys/class/dmi/id/board_vendor", "/sys/class/dmi/id/sys_vendor",
                                        "/sys/class/dmi/id/product_name"};
  std::string hypervisor_uuid = "/sys/hypervisor/uuid";
  // The link-local address AWS and Azure document, and GCE's metadata server name.
  std::string aws_metadata = "http://169.254.169.254";
  std::string gcp_metadata = "http://metadata.google.internal";
  std::string azure_metadata = "http://169.254.169.254";
  // Empty when the client could not be built: the metadata step yields nothing.
  MetadataClient client;
  // Bounds each request, from connecting to the end of the body.
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(1);
};

// True when one of the DMI files, folded to ASCII lower case, contains `word`
// (lower case); unreadable files are skipped.
bool dmi_mentions(const RegionProbe& probe, std::string_view word);
std::optional<CloudVendor> detect_cloud_vendor(const RegionProbe& probe);

// The body of a 2xx answer within the probe's limit; none otherwise, or when
// there is no client or a header is not valid for HTTP.
[[nodiscard]] asio::awaitable<std::optional<std::string>> fetch_metadata(const RegionProbe& probe,
                                                                         const MetadataRequest& request);
// The vendor's raw answer (AWS: token first, then the region).
[[nodiscard]] asio::awaitable<std::optional<std::string>> fetch_cloud_region(const RegionProbe& probe,
                                                                             CloudVendor vendor);

// "projects/123/zones/us-central1-a" -> "us-central1".
std::string zone_to_region(std::string_view zone);
// Trimmed, ASCII letters lower-cased.
std::string normalize_region(std::string_view text);

// First success wins: the `node-region` setting, AWS_REGION, AWS_DEFAULT_REGION,
// then the instance metadata of the cloud the DMI data names. Logs the outcome
// once on marlith::node_region. The probe is borrowed until it completes.
[[nodiscard]] asio::awaitable<std::optional<NodeRegion>> detect_node_region(
    std::optional<std::string> node_region_setting, const RegionProbe& probe);

}  // namespace marlith::storage
