// extra_ca_certs.hpp: the extra certificate authorities of --upstream-ca-cert, read once
// per process and trusted by every outbound client (upstream proxy, advisory feed,
// mirror command) beside the system's store.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::platform {

// The decoded bundle, re-encoded as PEM, with its certificate count.
struct ExtraRoots {
  std::string pem;
  std::size_t count = 0;
};

// Filled at most once; read without locking afterwards.
class TrustRootCell {
 public:
  TrustRootCell() = default;
  TrustRootCell(const TrustRootCell&) = delete;
  TrustRootCell& operator=(const TrustRootCell&) = delete;
  ~TrustRootCell();

  // Null until filled.
  const ExtraRoots* get() const { return roots_.load(std::memory_order_acquire); }
  // False (and the roots dropped) when the cell was already filled: the first bundle stays.
  bool fill(ExtraRoots roots);

 private:
  std::atomic<const ExtraRoots*> roots_{nullptr};
};

// The process-wide cell.
TrustRootCell& upstream_trust_roots();

// Decodes every PEM certificate of the text: "... as PEM" failures are the decoder's.
// Empty when the text holds no certificate block.
[[nodiscard]] Result<ExtraRoots> decode_pem_certificates(std::string_view text);

// No path: nothing. Otherwise reads the bundle, requires a certificate, builds a
// throw-away client trusting it, then fills the cell. Errors: "reading
// --upstream-ca-cert bundle {}", "parsing --upstream-ca-cert bundle {} as PEM",
// "--upstream-ca-cert bundle {} contained no PEM certificates", "--upstream-ca-cert
// bundle {} is not a usable trust anchor".
[[nodiscard]] Result<void> load_upstream_ca_bundle(const std::optional<std::filesystem::path>& path,
                                                   boost::asio::any_io_executor executor,
                                                   TrustRootCell& cell = upstream_trust_roots());

// The options with every certificate of the roots trusted; no roots: unchanged.
platform::HttpClientOptions add_root_certificates(platform::HttpClientOptions options, const ExtraRoots* roots);

}  // namespace marlith::platform
