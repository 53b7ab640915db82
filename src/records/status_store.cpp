// status_store.cpp: project status reads, the conditional write and the epoch loop.
#include "records/status_store.hpp"

#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "model/layout.hpp"

namespace marlith {

namespace asio = boost::asio;

namespace {
// Reads, conditionally writes and updates one project's status document. update_project_status
// reads the document with its tag, derives the next epoch from it and hands both to
// write_project_status_if_match, whose false answer starts another round. This constant, the HTTP
// status for a failed precondition, marks the error returned when the rounds run out, and
// is_status_race_lost recognises that failure by it.
const ErrorCode kStatusRaceLost{.domain = ErrorCode::Domain::HttpStatus, .value = 412};
}  // namespace

asio::awaitable<Result<std::optional<StoredProjectStatus>>> read_project_status(storage::Storage& storage,
                                                                                const ValidatedProjectName& pkg) {
  const std::string key = project_status_key(pkg);
  auto body = co_await storage.get(key);
  if (!body) {
    // A plain get reports a missing object as an error, which becomes a successful empty answer
    // here; other errors stay errors.
    if (body.error().is(ErrorKind::NotFound)) co_return std::optional<StoredProjectStatus>{};
    co_return fail(std::move(body.error()));
  }
  auto parsed = parse_stored_project_status(*body);
  if (!parsed) co_return fail(std::move(parsed.error()).contextf("project status {} does not read", key));
  co_return std::optional<StoredProjectStatus>{std::move(*parsed)};
}

asio::awaitable<Result<std::optional<VersionedStatus>>> read_project_status_versioned(storage::Storage& storage,
                                                                                      const ValidatedProjectName& pkg) {
  const std::string key = project_status_key(pkg);
  auto got = co_await storage.get_with_etag(key);
  if (!got) co_return fail(std::move(got.error()));
  // Unlike get, get_with_etag reports a missing object as a success holding nothing, so absence is
  // tested on the value and not on the error.
  if (!*got) co_return std::optional<VersionedStatus>{};
  auto parsed = parse_stored_project_status((*got)->first);
  if (!parsed) co_return fail(std::move(parsed.error()).contextf("project status {} does not read", key));
  // Tag and body come from the same read, so a later write conditional on this tag replaces
  // exactly the document parsed here.
  co_return std::optional<VersionedStatus>{VersionedStatus{std::move((*got)->second), std::move(*parsed)}};
}

asio::awaitable<Result<bool>> write_project_status_if_match(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                            std::optional<std::string_view> expected_etag,
                                                            const ProjectStatusDoc& doc, std::uint64_t epoch,
                                                            std::optional<StatusOrigin> origin) {
  const std::string key = project_status_key(pkg);
  std::string body = encode_stored_project_status(doc, epoch, origin);
  Result<std::optional<storage::ETag>> written;
  // An empty optional means the caller saw no document, so the write may only create one; an
  // existing document then makes it lose.
  if (expected_etag) {
    written = co_await storage.put_if_match(key, *expected_etag, std::move(body));
  } else {
    written = co_await storage.put_if_none_match(key, std::move(body));
  }
  if (!written) co_return fail(std::move(written.error()));
  // The store answers a landed write with a new tag and a lost race with none; just that
  // difference is passed on, and the new tag is dropped.
  co_return written->has_value();
}

asio::awaitable<Result<std::uint64_t>> update_project_status(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                             const ProjectStatusDoc& doc,
                                                             std::optional<StatusOrigin> origin) {
  constexpr std::uint64_t kMaxEpoch = std::numeric_limits<std::uint64_t>::max();
  for (unsigned attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    auto current = co_await read_project_status_versioned(storage, pkg);
    if (!current) co_return fail(std::move(current.error()));

    std::uint64_t epoch = 1;
    std::optional<std::string_view> expected;
    if (*current) {
      const std::uint64_t stored = (*current)->status.epoch;
      // A stored epoch of 7 gives 8. At the maximum the epoch is held, because adding one would
      // wrap to 0 and make the epoch fall.
      epoch = stored == kMaxEpoch ? kMaxEpoch : stored + 1;
      // expected views the tag held in current, so current has to stay alive and unchanged until
      // the write below completes.
      expected = (*current)->etag;
      assert((epoch > stored || stored == kMaxEpoch) && "epochs only rise");
    }

    auto written = co_await write_project_status_if_match(storage, pkg, expected, doc, epoch, origin);
    if (!written) co_return fail(std::move(written.error()));
    // On false the loop reads again, so the next epoch builds on the winner's: if both saw 7 and
    // the winner wrote 8, this call then tries 9.
    if (*written) co_return epoch;
  }
  // The store's own answer to each lost conditional write: a conflict to retry later.
  co_return fail(Error::msg("could not update project status for '{}' after {} attempts", pkg.view(), kStatusAttempts)
                     .set_code(kStatusRaceLost));
}

// Compares the code and not the message, so the wording of the error can change without affecting
// callers.
bool is_status_race_lost(const Error& error) { return error.code() == kStatusRaceLost; }

}  // namespace marlith
