// extra_ca_certs.cpp: reading the --upstream-ca-cert bundle into its once-filled cell.
#include "platform/extra_ca_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/file_read.hpp"

namespace marlith::platform {

// Turns a PEM bundle into extra trusted roots that are published once and then never replaced.
// load_upstream_ca_bundle() reads the file, has decode_pem_certificates() re-encode it, tries the
// result in a client and only then fills the cell. add_root_certificates() merges such roots into
// a client's options, for that trial too. The cell owns the roots until this destructor deletes
// them, so a pointer from get() must not outlive it.
TrustRootCell::~TrustRootCell() { delete roots_.load(); }

bool TrustRootCell::fill(ExtraRoots roots) {
  auto fresh = std::make_unique<ExtraRoots>(std::move(roots));
  const ExtraRoots* expected = nullptr;
  // The release half of this exchange pairs with the acquire load in get(), so a reader that sees
  // the pointer also sees the finished roots.
  if (!roots_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
  // The cell owns the roots from here on. Had the exchange lost, `fresh` would have deleted them
  // on return.
  fresh.release();
  return true;
}

TrustRootCell& upstream_trust_roots() {
  static TrustRootCell cell;
  return cell;
}

Result<ExtraRoots> decode_pem_certificates(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return fail("out of memory");
  // The error queue decides below how the loop ended, so leftovers of earlier calls on this thread
  // must go first, or a good bundle could be reported as broken.
  ERR_clear_error();
  ExtraRoots roots;
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    const int ok = PEM_write_bio_X509(out.get(), x);
    X509_free(x);
    if (!ok) return fail("re-encoding a certificate failed");
    ++roots.count;
  }
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of blocks is the normal end; anything else is a broken block.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    return fail(ErrorKind::InvalidInput, "invalid PEM certificate block: {}",
                ERR_reason_error_string(err) ? ERR_reason_error_string(err) : "unknown error");
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  roots.pem.assign(data, static_cast<std::size_t>(n));
  return roots;
}

Result<void> load_upstream_ca_bundle(const std::optional<std::filesystem::path>& path,
                                     boost::asio::any_io_executor executor, TrustRootCell& cell) {
  if (!path) return {};
  const std::string shown = path->string();
  auto text = read_whole_file(*path);
  if (!text) return fail(std::move(text.error()).contextf("reading --upstream-ca-cert bundle {}", shown));
  auto roots = decode_pem_certificates(*text);
  if (!roots) return fail(std::move(roots.error()).contextf("parsing --upstream-ca-cert bundle {} as PEM", shown));
  if (roots->count == 0)
    return fail(ErrorKind::InvalidInput, "--upstream-ca-cert bundle {} contained no PEM certificates", shown);
  // The options get a copy of the PEM, so `roots` is still whole when it moves into the cell.
  auto client = platform::HttpClient::create(std::move(executor), add_root_certificates({}, &*roots));
  if (!client)
    return fail(std::move(client.error()).contextf("--upstream-ca-cert bundle {} is not a usable trust anchor", shown));
  cell.fill(std::move(*roots));
  return {};
}

platform::HttpClientOptions add_root_certificates(platform::HttpClientOptions options, const ExtraRoots* roots) {
  if (!roots || roots->count == 0) return options;
  // Appended, so that authorities already in the options stay trusted.
  if (options.extra_ca_pem) *options.extra_ca_pem += roots->pem;
  else options.extra_ca_pem = roots->pem;
  return options;
}

}  // namespace marlith::platform
