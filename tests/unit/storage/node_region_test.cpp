/*
 * Works out a node's region from a setting, the environment, firmware files and a metadata
 * service, with all four under the test's control. The fixture turns firmware strings into files
 * in a temporary directory, the environment into a map and the metadata service into a lookup by
 * URL, and hands them over as one RegionProbe. The table test runs detection to its end, then
 * compares the region, the exact requests in order and the log line. The later tests take single
 * steps alone, or put the real HTTP client in place of the fake.
 */
#include "storage/node_region.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/log.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using testing::run_to_end;
using Method = MetadataRequest::Method;

// A metadata service that answers by URL and records what it was asked.
struct FakeMetadata {
  // A URL with no entry here gets no response at all (nullopt), which is a different failure from
  // an entry with status 405 or 500.
  std::map<std::string, MetadataResponse> answers;
  bool hang = false;
  std::vector<MetadataRequest> asked;
};

// The client shares ownership of the fake, so a test can set answers beforehand and read what was
// asked after detection has ended.
MetadataClient client_for(std::shared_ptr<FakeMetadata> fake) {
  return [fake](const MetadataRequest& req) -> asio::awaitable<std::optional<MetadataResponse>> {
    // Recorded before the wait, so a request that runs into the time limit still appears in the
    // list.
    fake->asked.push_back(req);
    if (fake->hang) {
      // Ten seconds is far past the 30 ms limit that probe() sets, so the limit has to end the
      // request. as_tuple hands back a cancelled wait as a value instead of throwing.
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto it = fake->answers.find(req.url);
    if (it == fake->answers.end()) co_return std::nullopt;
    co_return it->second;
  };
}

struct Firmware {
  std::string board_vendor, sys_vendor, product_name, hypervisor_uuid;  // empty: no such file
};

class NodeRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "marlith-region-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rebuilds the firmware directory from nothing at each call, so the loop in Detection never sees
  // files of the case before. The probe holds paths and not contents: a second call changes what
  // an earlier probe would read.
  RegionProbe probe(const Firmware& fw, std::map<std::string, std::string> env, std::shared_ptr<FakeMetadata> fake) {
    fs::remove_all(dir_ / "fw");
    fs::create_directories(dir_ / "fw");
    auto put = [&](const char* name, const std::string& content) {
      std::string path = (dir_ / "fw" / name).string();
      // The path is returned even when no file is written, which gives the probe a missing file to
      // cope with. The temporary stream closes at the end of the statement, so the content is on
      // disk before the path is used.
      if (!content.empty()) std::ofstream(path) << content;
      return path;
    };
    RegionProbe p;
    p.dmi_files = {put("board_vendor", fw.board_vendor), put("sys_vendor", fw.sys_vendor),
                   put("product_name", fw.product_name)};
    p.hypervisor_uuid = put("uuid", fw.hypervisor_uuid);
    p.aws_metadata = "http://aws.test";
    p.gcp_metadata = "http://gcp.test";
    p.azure_metadata = "http://azure.test";
    // The map is captured by value because the probe outlives this call. A variable set to "" is
    // returned as an empty string and not as nullopt, which is what the AWS_REGION fallback case
    // relies on.
    p.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    if (fake) p.client = client_for(fake);
    p.request_limit = 30ms;
    return p;
  }

  fs::path dir_;
};

// The hosts match the base addresses set in probe(). The fake compares whole URLs, so a changed
// path or query finds no answer and fails the case.
const std::string kAwsToken = "http://aws.test/latest/api/token";
const std::string kAwsRegion = "http://aws.test/latest/meta-data/placement/region";
const std::string kGcpZone = "http://gcp.test/computeMetadata/v1/instance/zone";
const std::string kAzure = "http://azure.test/metadata/instance/compute/location?api-version=2021-02-01&format=text";

MetadataRequest aws_token_request() {
  return {Method::Put, kAwsToken, {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}};
}

TEST_F(NodeRegionTest, Detection) {
  struct Case {
    std::string name;
    // Trimmed and lower-cased when used: " EU-West-1 " gives "eu-west-1", while "   " counts as
    // not set.
    std::optional<std::string> setting;
    std::map<std::string, std::string> env;
    Firmware firmware;
    std::map<std::string, MetadataResponse> answers;
    // The hanging case also has a good 200 answer stored, so a region in its result would mean the
    // limit was not kept.
    bool hang;
    std::optional<NodeRegion> want;
    // Compared in order and in full, headers included. An empty list asserts that detection
    // settled without touching the metadata service.
    std::vector<MetadataRequest> asked;
  };
  // Also used by the environment cases: the result there is Aws with no request, which shows that
  // the environment is consulted before the firmware.
  const Firmware gce{"", "Google", "Google Compute Engine", ""};
  // In the token case the body " tok\n" must come back as the header value "tok" in the second
  // request. When the token is refused with 405, or gets no response, the region is still asked
  // for, without that header. A zone ending in a slash has an empty last segment, so no region
  // results although the status was 200.
  const Case cases[] = {
      {"the setting wins",
       " EU-West-1 ",
       {{"AWS_REGION", "us-east-1"}},
       {"Amazon EC2", "", "", ""},
       {},
       false,
       NodeRegion{"eu-west-1", std::nullopt, RegionSource::Explicit},
       {}},
      {"a blank setting falls through to the environment",
       "   ",
       {{"AWS_REGION", " Ap-South-1 "}},
       gce,
       {},
       false,
       NodeRegion{"ap-south-1", CloudVendor::Aws, RegionSource::Detected},
       {}},
      {"an empty AWS_REGION gives way to AWS_DEFAULT_REGION",
       std::nullopt,
       {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "US-EAST-2"}},
       gce,
       {},
       false,
       NodeRegion{"us-east-2", CloudVendor::Aws, RegionSource::Detected},
       {}},
      {"EC2 with a token",
       std::nullopt,
       {},
       {"amazon ec2", "", "", ""},
       {{kAwsToken, {200, " tok\n"}}, {kAwsRegion, {200, "eu-central-1"}}},
       false,
       NodeRegion{"eu-central-1", CloudVendor::Aws, RegionSource::Detected},
       {aws_token_request(), {Method::Get, kAwsRegion, {{"X-aws-ec2-metadata-token", "tok"}}}}},
      {"EC2 refusing the token",
       std::nullopt,
       {},
       {"", "", "", "ec2e1916-9099-7caf-fd21-012345abcdef"},
       {{kAwsToken, {405, "no"}}, {kAwsRegion, {200, "US-WEST-2\n"}}},
       false,
       NodeRegion{"us-west-2", CloudVendor::Aws, RegionSource::Detected},
       {aws_token_request(), {Method::Get, kAwsRegion, {}}}},
      {"a hypervisor uuid in capitals after blanks",
       std::nullopt,
       {},
       {"", "", "", "  EC2E1916"},
       {{kAwsRegion, {200, "sa-east-1"}}},
       false,
       NodeRegion{"sa-east-1", CloudVendor::Aws, RegionSource::Detected},
       {aws_token_request(), {Method::Get, kAwsRegion, {}}}},
      {"GCE zone",
       std::nullopt,
       {},
       gce,
       {{kGcpZone, {200, "projects/9/zones/asia-east1-b"}}},
       false,
       NodeRegion{"asia-east1", CloudVendor::Gcp, RegionSource::Detected},
       {{Method::Get, kGcpZone, {{"Metadata-Flavor", "Google"}}}}},
      {"GCE zone ending in a slash",
       std::nullopt,
       {},
       gce,
       {{kGcpZone, {200, "projects/9/zones/"}}},
       false,
       std::nullopt,
       {{Method::Get, kGcpZone, {{"Metadata-Flavor", "Google"}}}}},
      {"Azure",
       std::nullopt,
       {},
       {"", "", "Microsoft Corporation Virtual Machine", ""},
       {{kAzure, {200, " WestEurope \n"}}},
       false,
       NodeRegion{"westeurope", CloudVendor::Azure, RegionSource::Detected},
       {{Method::Get, kAzure, {{"Metadata", "true"}}}}},
      {"Azure answering 500",
       std::nullopt,
       {},
       {"Microsoft Corporation", "", "", ""},
       {{kAzure, {500, "westeurope"}}},
       false,
       std::nullopt,
       {{Method::Get, kAzure, {{"Metadata", "true"}}}}},
      {"a metadata service that does not answer in time",
       std::nullopt,
       {},
       {"", "", "Microsoft Corporation", ""},
       {{kAzure, {200, "westeurope"}}},
       true,
       std::nullopt,
       {{Method::Get, kAzure, {{"Metadata", "true"}}}}},
      {"no cloud", std::nullopt, {}, {"Dell Inc.", "QEMU", "Standard PC", "abc"}, {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeMetadata>();
    fake->answers = c.answers;
    fake->hang = c.hang;
    const RegionProbe p = probe(c.firmware, c.env, fake);
    log::reset_for_tests();
    std::string logs;
    // The sink writes into this iteration's string by reference, so the logger is reset below
    // while the string still lives. The clock is fixed at the epoch, which keeps timestamps the
    // same on each run.
    ASSERT_TRUE(log::install_with(
        {}, log::Sink{[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point(); }}));
    auto got = run_to_end(detect_node_region(c.setting, p));
    log::reset_for_tests();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(fake->asked, c.asked) << c.name;
    const std::string event = c.want ? "node region detected" : "node region not detected; serving region-agnostic";
    EXPECT_NE(logs.find(event), std::string::npos) << c.name << ": " << logs;
    if (c.want) {
      // The log must carry the normalized spelling, such as "us-west-2" for the answer
      // "US-WEST-2\n".
      EXPECT_NE(logs.find(c.want->region), std::string::npos) << logs;
    }
  }
}

// The vendor comes from firmware alone, so it is known without a client. Only the region needs
// one, and its absence gives nullopt instead of an error.
TEST_F(NodeRegionTest, NoClientMeansNoMetadata) {
  const RegionProbe p = probe({"", "Google", "", ""}, {}, nullptr);
  EXPECT_EQ(detect_cloud_vendor(p), CloudVendor::Gcp);
  EXPECT_EQ(run_to_end(fetch_cloud_region(p, CloudVendor::Gcp)), std::nullopt);
}

TEST_F(NodeRegionTest, InvalidHeaderFailsTheRequest) {
  auto fake = std::make_shared<FakeMetadata>();
  // A usable answer is stored, so the two bad requests would return it if they were ever sent.
  fake->answers[kGcpZone] = {200, "zones/x-1"};
  const RegionProbe p = probe({}, {}, fake);
  const MetadataRequest bad_name = metadata_request_spec(Method::Get, kGcpZone, {{"Bad Header", "v"}});
  // A line break in the value would start a new header line. The blank inside "a b" below is legal
  // and must pass.
  const MetadataRequest bad_value = metadata_request_spec(Method::Get, kGcpZone, {{"X", "a\r\nb"}});
  const MetadataRequest good = metadata_request_spec(Method::Get, kGcpZone, {{"X", "a b"}});
  EXPECT_EQ(run_to_end(fetch_metadata(p, bad_name)), std::nullopt);
  EXPECT_EQ(run_to_end(fetch_metadata(p, bad_value)), std::nullopt);
  EXPECT_EQ(run_to_end(fetch_metadata(p, good)), "zones/x-1");
  // Three fetches but one recorded request: the invalid ones are turned down before the client is
  // called.
  EXPECT_EQ(fake->asked.size(), 1u);
}

TEST_F(NodeRegionTest, RealClientAgainstAClosedPort) {
  boost::asio::io_context io;
  RegionProbe p = probe({"", "", "Microsoft Corporation", ""}, {}, nullptr);
  p.azure_metadata = "http://127.0.0.1:9";
  // The client runs on the same context as the detection, so the single io.run() below drives both
  // and returns when no work is left.
  p.client = http_metadata_client(io.get_executor());
  ASSERT_TRUE(p.client);
  // The outer optional says that the coroutine ended without an exception, the inner one whether a
  // region was found. An exception leaves the outer one empty and fails the assertion after the
  // run.
  std::optional<std::optional<NodeRegion>> got;
  boost::asio::co_spawn(io, detect_node_region(std::nullopt, p),
                        [&](std::exception_ptr e, std::optional<NodeRegion> r) {
                          if (!e) got = r;
                        });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(ZoneToRegion, Table) {
  struct Case {
    std::string zone, region;
  };
  // The last path segment is trimmed and lower-cased, and loses its ending only when that is a
  // dash and one letter: "us-central1-a" becomes "us-central1", while "-ab", "-west4" and the
  // digit in "x-1" stay. "-a" has nothing before the dash and gives an empty region.
  const Case cases[] = {
      {"projects/123/zones/us-central1-a", "us-central1"},
      {"europe-west4", "europe-west4"},
      {" projects/1/zones/ europe-west4-C \n", "europe-west4"},
      {"us-central1-ab", "us-central1-ab"},
      {"x-1", "x-1"},
      {"zones/", ""},
      {"-a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_to_region(c.zone), c.region) << c.zone;
}

}  // namespace
}  // namespace marlith::storage
