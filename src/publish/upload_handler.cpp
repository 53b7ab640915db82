// upload_handler.cpp: the legacy upload route.
#include "publish/upload_handler.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "publish/checks.hpp"
#include "publish/store.hpp"

namespace marlith {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// Spools must reach stable storage unless every bucket can confirm what it stored.
bool spool_needs_fsync(const storage::BucketSet& buckets) {
  // One bucket without the MD5 check decides for the whole set, since the spool may be the only
  // good copy of what that bucket was sent.
  for (const storage::Bucket& bucket : buckets.buckets())
    if (!bucket.storage->supports_md5_check()) return true;
  return false;
}

// Upload bodies being read across the node; a place is held while one is read.
std::atomic<std::size_t> held_upload_bodies{0};

// Takes a place in the node-wide count on construction and gives it back on destruction, so every
// exit from the scope, exceptions included, releases it. The constructor doesn't wait: callers
// must test held before reading a body.
struct HeldBody {
  bool held = false;
  HeldBody() {
    std::size_t n = held_upload_bodies.load(std::memory_order_relaxed);
    // The bound is tested before the increment, so the count never passes it, even briefly. A
    // failed exchange reloads n, and the test runs again on the fresh value.
    while (n < kHeldUploadBodies && !held_upload_bodies.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    // After a successful exchange n is still the count before this place was added. With a bound
    // of 4, taking the last place leaves n at 3 and held true; a full count leaves n at 4 and held
    // false.
    held = n < kHeldUploadBodies;
  }
  ~HeldBody() {
    // An instance that got no place must not subtract: the count is unsigned, and at zero it would
    // wrap to a huge value and refuse every later upload.
    if (held) held_upload_bodies.fetch_sub(1, std::memory_order_relaxed);
  }
  // A copy would give the same place back twice.
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
};

}  // namespace

asio::awaitable<UploadReply> legacy_upload(std::shared_ptr<const UploadServices> state, http::Request& request) {
  const AccessGates& gates = *state->gates;
  const http::Headers& headers = request.headers();
  const bool is_admin = gates.is_admin_caller(headers);
  if (!is_admin) {
    const bool configured = gates.uploader_pair_configured() || gates.admin_pair_configured();
    if (auto refusal = upload_permission_refusal(false, gates.may_upload(headers), configured,
                                                 gates.presents_valid_credential(headers)))
      co_return std::move(*refusal);
  }

  // With two or more buckets the form reader also computes MD5; with one, SHA-256 alone.
  FormReadOptions options{
      .spool_dir = state->publish.replication.spool_dir.string(),
      .is_admin = is_admin,
      .fsync_spool = spool_needs_fsync(*state->publish.replication.buckets),
      .digests = state->publish.replication.buckets->buckets().size() >= 2 ? SpoolDigests::Sha256AndMd5
                                                                           : SpoolDigests::Sha256Only,
  };
  std::expected<UploadForm, UploadReply> form;
  {
    // Clients that send a body slowly cannot make the node hold more than the bound.
    HeldBody place;
    // Answered before any of the body is read. The place is given up when this block ends, so the
    // checks and the storage writes don't count against the bound.
    if (!place.held) co_return UploadReply{503, "Too many uploads in progress; try again shortly"};
    form = co_await read_upload_form(request, std::move(options));
  }
  if (!form) co_return std::move(form.error());

  // Being no admin is not a refusal at this point: the prepared answer goes along to check_upload
  // with the settings.
  std::optional<UploadReply> admin_refusal;
  if (auto refusal = gates.require_admin(headers))
    admin_refusal = UploadReply{refusal->status, std::string(refusal->message)};
  UploadCheckSettings settings{
      .allow_legacy_versions = state->allow_legacy_versions,
      .admin_configured = gates.admin_pair_configured(),
      .admin_refusal = std::move(admin_refusal),
  };
  std::expected<AcceptedUpload, UploadReply> accepted = co_await check_upload(std::move(*form), std::move(settings));
  if (!accepted) co_return std::move(accepted.error());

  // The write selection is read only now, after the body and the checks, so a long upload goes to
  // the storage selected when storing starts.
  storage::StorageHandle storage = state->publish.replication.buckets->write_selection()->storage;
  co_return co_await store_upload(state, std::move(storage), std::move(*accepted));
}

asio::awaitable<http::Response> handle_upload(std::shared_ptr<const UploadServices> state, http::Request& request) {
  UploadReply reply = co_await legacy_upload(std::move(state), request);
  co_return upload_response(std::move(reply));
}

void add_upload_handlers(RouteHandlers& handlers, std::shared_ptr<const UploadServices> state) {
  for (const char* path : {"/legacy", "/legacy/", "/", "/simple", "/simple/"})
    handlers[{"POST", path}] = [state](http::Request& request) -> asio::awaitable<http::Response> {
      // The captured state lives in the stored handler, not in the coroutine, so the handler must
      // still exist when the coroutine first runs.
      co_return co_await handle_upload(state, request);
    };
}

}  // namespace marlith
