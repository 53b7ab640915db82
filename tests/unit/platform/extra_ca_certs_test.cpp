#include "platform/extra_ca_certs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace marlith::proxy {
// The guard lives with the generic layers; its tests share the proxy's loopback upstream.
using namespace marlith::platform;
namespace {

namespace fs = std::filesystem;

// Any certificate the machine trusts will do as a well-formed bundle.
std::string some_certificate() {
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt"}) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto begin = text.find("-----BEGIN CERTIFICATE-----");
    auto end = text.find("-----END CERTIFICATE-----", begin);
    if (begin != std::string::npos && end != std::string::npos) return text.substr(begin, end + 25 - begin) + "\n";
  }
  return {};
}

class TrustRoots : public ::testing::Test {
 protected:
  fs::path write(std::string_view name, std::string_view text) {
    fs::create_directories(dir);
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = fs::temp_directory_path() / fmt::format("marlith-roots-{}", ::getpid());
  boost::asio::io_context io;
};

TEST_F(TrustRoots, BundleErrorsStopWithTheirText) {
  const std::string cert = some_certificate();
  ASSERT_FALSE(cert.empty());
  TrustRootCell cell;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: the file is missing, or a directory of that name
    std::string error;
    std::vector<std::string_view> causes;
    bool directory = false;
  } cases[] = {
      {"missing.pem", std::nullopt, "reading --upstream-ca-cert bundle {}", {"No such file or directory (os error 2)"}},
      // Opens like a file, then fails to read: the system's error, not an empty bundle.
      {"certs.d", std::nullopt, "reading --upstream-ca-cert bundle {}", {"Is a directory (os error 21)"}, true},
      {"empty.pem", "# nothing here\n", "--upstream-ca-cert bundle {} contained no PEM certificates", {}},
      {"broken.pem",
       "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n",
       "parsing --upstream-ca-cert bundle {} as PEM",
       {}},
  };
  for (const auto& c : cases) {
    auto path = c.text ? write(c.name, *c.text) : dir / c.name;
    if (c.directory) fs::create_directories(path);
    auto r = load_upstream_ca_bundle(path, io.get_executor(), cell);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.error), path.string()));
    if (!c.causes.empty()) {
      EXPECT_EQ(r.error().causes(), c.causes) << c.name;
    }
    EXPECT_EQ(cell.get(), nullptr);
  }
  EXPECT_TRUE(load_upstream_ca_bundle(std::nullopt, io.get_executor(), cell));
  EXPECT_EQ(cell.get(), nullptr);
}

TEST_F(TrustRoots, FirstBundleStaysInForce) {
  const std::string cert = some_certificate();
  TrustRootCell cell;
  auto one = write("one.pem", "leading text\n" + cert);
  auto two = write("two.pem", cert + cert);
  ASSERT_TRUE(load_upstream_ca_bundle(one, io.get_executor(), cell));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(cell.get()->count, 1u);
  ASSERT_TRUE(load_upstream_ca_bundle(two, io.get_executor(), cell));
  EXPECT_EQ(cell.get()->count, 1u);

  auto options = add_root_certificates({}, cell.get());
  ASSERT_TRUE(options.extra_ca_pem);
  EXPECT_NE(options.extra_ca_pem->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_FALSE(add_root_certificates({}, nullptr).extra_ca_pem);
}

}  // namespace
}  // namespace marlith::proxy
