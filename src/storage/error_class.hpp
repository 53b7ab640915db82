// error_class.hpp: sorts one storage failure into an outcome class (with an HTTP
// status for answered requests), so bucket health can tell a misbehaving bucket
// from a failure that says nothing about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// The values are fixed: they appear in logs and in the health table.
enum class StorageErrorClass : std::uint8_t {
  Ok = 0,             // the bucket answered normally (an absent object too)
  Timeout = 1,        // the request timed out
  Connection = 2,     // no connection could be made, or it broke
  HttpStatus = 3,     // the bucket answered with `status`
  Kms = 4,            // a key-management failure
  Throttled = 5,      // quota, throttling or rate limit
  Configuration = 6,  // configuration or addressing error on this side
  Other = 7,          // nothing else matched
};

struct ErrorClassification {
  StorageErrorClass klass = StorageErrorClass::Other;
  std::uint16_t status = 0;  // meaningful with HttpStatus only
  bool operator==(const ErrorClassification&) const = default;
};

// The error's kind and code decide first, then an HTTP status written in the
// root text, and only then words of the root text: a message may quote a key or
// a URL, and "packages/quota-x" answering 503 is an unavailable bucket, not
// throttling. The root text is the last entry of the chain. Never fails.
ErrorClassification classify_storage_error(const Error& error);

// The class of a failure as a short text ("timeout", "connection", "http 500", ...), the
// same for every failure of one kind whatever key or request id it names: what tells a
// lasting condition that changed from one that repeats.
std::string failure_kind(const Error& error);

// The storage ran out of room (a full file system or an exhausted quota), under any
// number of contexts.
bool is_storage_full(const Error& error);

// A key holds a name longer than the backend stores (a file name past the file
// system's limit), under any number of contexts: no retry will store it.
bool is_name_too_long(const Error& error);

// A read that fails the same way however often it is tried: the object exists but
// this process may not read it (permission), its name cannot be stored here, or a
// directory stands where a document belongs.
bool is_lasting_read_failure(const Error& error);
// A key that holds no document to read: a directory, or under a file, on a local directory.
bool is_not_a_document(const Error& error);

// The error (under any number of contexts) is a BucketUnavailable.
bool chain_has_bucket_unavailable(const Error& error);

// Timeouts, broken connections and 408/5xx answers; none for anything else.
std::optional<ErrorClassification> classify_transport_error(const Error& error);

// Words of a failure text (already lower case): KMS, throttling, configuration,
// permission (403) and precondition (412), tested group by group.
std::optional<ErrorClassification> classify_error_text(std::string_view lower_text);

// The first 100..599 status after "status code:", "http status:" or
// "response status:" (text already lower case).
std::optional<std::uint16_t> parse_error_status(std::string_view lower_text);

// One object-store client failure by its kind; `cause_text` is the text of its
// underlying cause, which may name a missing bucket.
std::optional<ErrorClassification> classify_store_client_error(StoreClientFailure::Kind kind,
                                                               std::string_view cause_text);

// What start-up and topology work defer instead of failing: a time-out error
// (by kind), a timeout or connection class, or an answer of 408 or 5xx (a
// BucketUnavailable classifies as 503).
bool is_bucket_unavailable(const Error& error);

}  // namespace marlith::storage
