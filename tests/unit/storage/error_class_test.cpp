/*
 * Checks how storage errors are sorted into a class with an optional HTTP status, and whether they
 * mean that the bucket itself is unavailable. The table feeds in typed errors, object-store
 * failures, errors with codes and errors that have only text, and applies both functions to each
 * of them. Together the rows fix an order of precedence: kinds and codes decide before text, and a
 * status written in the text decides before words. A second table covers how a status is read out
 * of text.
 */
#include "storage/error_class.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace marlith::storage {
namespace {

using C = StorageErrorClass;
using K = StoreClientFailure::Kind;
using Domain = ErrorCode::Domain;

// Attaches a code to free text, so a row can show that the code decides even when the text reads
// like something else.
Error coded(std::string text, Domain domain, int value) { return Error(std::move(text)).set_code({domain, value}); }

// Sends the failure through the mapping used for object-store errors, so the rows cover that
// mapping and the classification together. The operation and key are the same in each row.
Error store(K kind, std::string display, std::optional<std::string> cause = std::nullopt) {
  return map_storage_error_strict("s3", StoreClientFailure{kind, std::move(display), std::move(cause)}, "get",
                                  "packages/a/a-1.tar.gz");
}

// The kind is Io for each errno, so the class has to come from the code. The added context shows
// that the code is still found beneath it.
Error os(int err) { return coded("os failure", Domain::Os, err).set_kind(ErrorKind::Io).context("stat packages/x"); }

TEST(ClassifyStorageError, Table) {
  struct Case {
    std::string name;
    Error error;
    // With {C::Ok} the status keeps its default. That is what the not-found rows expect: a missing
    // object is an answer from a working bucket.
    ErrorClassification want;
    // Expected from is_bucket_unavailable for the same error. The rows have it true for connection
    // failures, timeouts, 408 and 503, and false for refusals such as 401, 403 and 429.
    bool unavailable;
  };
  // A missing object and a missing bucket can arrive as the same NotFound kind. NoSuchBucket in
  // the cause, in whatever case, turns it from Ok into 503 and unavailable. In the text rows,
  // "status code: 42, http status: 503" gives 503, since 42 is too short and the next marker is
  // tried. "status code: 429 too many requests" stays HttpStatus 429 and does not become
  // Throttled.
  const Case cases[] = {
      {"bucket unavailable under contexts",
       BucketUnavailable{"s3", "no such bucket"}.into_error().context("a").context("b"),
       {C::HttpStatus, 503},
       true},
      {"not found", NotFound{"packages/a"}.into_error().context("read sidecar"), {C::Ok}, false},
      {"object-store not found", store(K::NotFound, "not found", "no such key"), {C::Ok}, false},
      {"object-store missing bucket",
       store(K::NotFound, "not found", "<Code>NOSUCHBUCKET</Code>"),
       {C::HttpStatus, 503},
       true},
      {"object-store generic naming a missing bucket",
       store(K::Generic, "generic", "<code>NoSuchBucket</code>"),
       {C::HttpStatus, 503},
       true},
      {"object-store connect", store(K::Connect, "connection refused"), {C::Connection}, true},
      {"object-store timeout", store(K::Timeout, "operation timed out"), {C::Timeout}, true},
      {"object-store already exists", store(K::AlreadyExists, "exists"), {C::HttpStatus, 409}, false},
      {"object-store precondition", store(K::PreconditionFailed, "etag differs"), {C::HttpStatus, 412}, false},
      {"object-store not modified", store(K::NotModified, "same"), {C::HttpStatus, 304}, false},
      {"object-store permission denied", store(K::PermissionDenied, "no"), {C::HttpStatus, 403}, false},
      {"object-store unauthenticated", store(K::Unauthenticated, "who"), {C::HttpStatus, 401}, false},
      {"object-store invalid path", store(K::InvalidPath, "bad path"), {C::Configuration}, false},
      {"object-store unknown configuration key", store(K::UnknownConfigurationKey, "x"), {C::Configuration}, false},
      {"object-store join failure", store(K::JoinFailure, "task panicked"), {C::Other}, false},
      // The kind decides although the key in the text reads like a KMS failure.
      {"object-store kind before words",
       store(K::PreconditionFailed, "put packages/kms-key-tool/x failed"),
       {C::HttpStatus, 412},
       false},
      {"runtime deadline", Error("deadline has elapsed", ErrorKind::TimedOut), {C::Timeout}, true},
      {"http client cannot connect", coded("error sending request", Domain::Connect, 0), {C::Connection}, true},
      {"http client 503", coded("HTTP status server error (503)", Domain::HttpStatus, 503), {C::HttpStatus, 503}, true},
      {"http client 503 on a key named like throttling",
       coded("HTTP 503 for https://b.example/packages/quota-x/quota_x-1.0.tar.gz", Domain::HttpStatus, 503),
       {C::HttpStatus, 503},
       true},
      {"http client 408", coded("request timeout", Domain::HttpStatus, 408), {C::HttpStatus, 408}, true},
      {"http client 403", coded("forbidden", Domain::HttpStatus, 403), {C::HttpStatus, 403}, false},
      {"http client 404", coded("missing", Domain::HttpStatus, 404), {C::Ok}, false},
      {"os not found", os(ENOENT), {C::Ok}, false},
      {"os permission denied", os(EACCES), {C::HttpStatus, 403}, false},
      {"os connection refused", os(ECONNREFUSED), {C::Connection}, true},
      {"os broken pipe", os(EPIPE), {C::Connection}, true},
      {"os timed out", os(ETIMEDOUT), {C::Timeout}, true},
      {"os invalid input", os(EINVAL), {C::Configuration}, false},
      {"os other", os(ENOSPC), {C::Other}, false},
      // Only the root text is read, lower-cased.
      {"rate exceeded", Error("Rate exceeded").context("s3: put k"), {C::Throttled}, false},
      {"kms key", Error("The KMS key is disabled"), {C::Kms}, false},
      {"access denied", Error("Access Denied"), {C::HttpStatus, 403}, false},
      {"precondition", Error("PreconditionFailed"), {C::HttpStatus, 412}, false},
      {"configuration", Error("Invalid endpoint: nope"), {C::Configuration}, false},
      {"words of an outer context are not read", Error("boom").context("quota exceeded"), {C::Other}, false},
      {"status written in the text", Error("status code: 418"), {C::HttpStatus, 418}, false},
      {"status 404 in the text", Error("status code: 404"), {C::Ok}, false},
      {"status marker without digits", Error("status code: abc"), {C::Other}, false},
      {"two-digit status tries the next marker",
       Error("status code: 42, http status: 503"),
       {C::HttpStatus, 503},
       true},
      // A status outranks words, which may come from a key or URL.
      {"status before words", Error("request failed, status code: 429 too many requests"), {C::HttpStatus, 429}, false},
      {"5xx on a key named quota",
       Error("response status: 503 for packages/quota-x/index.json"),
       {C::HttpStatus, 503},
       true},
      {"nothing matches", Error("something odd"), {C::Other}, false},
  };
  for (const auto& c : cases) {
    // Both checks go on after a failure, so one run names all the rows that are wrong.
    EXPECT_EQ(classify_storage_error(c.error), c.want) << c.name;
    EXPECT_EQ(is_bucket_unavailable(c.error), c.unavailable) << c.name;
  }
}

TEST(ClassifyStorageError, StatusMarkers) {
  struct Case {
    std::string text;
    // Empty when no marker is followed by a usable number.
    std::optional<std::uint16_t> status;
  };
  // Text between a marker and its digits is skipped, so "response status: x 201" gives 201. Of
  // 5034 the first three digits count. 099 and 600 are refused, and after a refusal the search
  // goes on with the next marker, which is how 502 is found. "status code:" is tried before "http
  // status:", so the row holding both gives 500 although 200 stands first in the text.
  const Case cases[] = {
      {"status code: 503", 503},
      {"http status:500", 500},
      {"response status: x 201", 201},
      {"status code: 5034", 503},  // three digits at most
      {"status code: 099", std::nullopt},
      {"status code: 600, response status: 502", 502},
      {"status code: none at all", std::nullopt},
      {"http status: 200 status code: 500", 500},  // markers are tried in their fixed order
      {"no marker 503", std::nullopt},
  };
  // Compares optionals, so a row without a status also fails if a number is found where none
  // should be.
  for (const auto& c : cases) EXPECT_EQ(parse_error_status(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace marlith::storage
