// store_failure.cpp: the short reasons a client reads of a failed storage call.
#include "app/store_failure.hpp"

#include "platform/log.hpp"
#include "storage/error_class.hpp"

namespace marlith {

namespace {

std::string_view reason_of(const Error& error) {
  using C = storage::StorageErrorClass;
  if (storage::is_storage_full(error)) return "the store is full";
  if (storage::is_name_too_long(error)) return "the name is too long for the store";
  if (storage::is_bucket_unavailable(error)) return "the store is unavailable; try again";
  const auto c = storage::classify_storage_error(error);
  // A store that fails within itself (500 InternalError, 503) or cannot be reached.
  if (c.klass == C::Timeout || c.klass == C::Connection || (c.klass == C::HttpStatus && c.status >= 500))
    return "the store is unavailable; try again";
  if (c.klass == C::Kms || c.klass == C::Configuration ||
      (c.klass == C::HttpStatus && (c.status == 401 || c.status == 403)))
    return "the store refused access";
  if (c.klass == C::Throttled) return "the store is busy; try again";
  return "the store could not complete the request; try again";
}

}  // namespace

std::string_view store_failure_reason(const Error& error) {
  const std::string_view reason = reason_of(error);
  platform::log::error("marlith::app", "storage failure answered to a client", {{"reason", reason}, {"error", error}});
  return reason;
}

}  // namespace marlith
