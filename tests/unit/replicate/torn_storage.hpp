// torn_storage.hpp: an in-memory bucket whose n-th read of one key (and as many after it
// as asked) answers with only part of the object, and a length to match, as a store still
// settling a newly created object may (its HEAD keeps reporting the whole size).
#pragma once

#include <memory>
#include <string>

#include "support/memory_storage.hpp"

namespace marlith::replicate::test {

namespace asio = boost::asio;

class TornReads final : public storage::Storage {
 public:
  explicit TornReads(std::shared_ptr<storage::MemoryStorage> inner_) : inner(std::move(inner_)) {}

  std::shared_ptr<storage::MemoryStorage> inner;
  std::string key;            // the key whose reads are counted
  std::uint64_t tear_at = 0;  // which read of it comes back torn (1-based); 0: none
  std::uint64_t tears = 1;    // how many reads, from that one on, come back torn
  std::uint64_t reads = 0;
  std::uint64_t torn = 0;
  bool tear_gets = false;  // whole reads (get) of the key are counted and torn as well

  asio::awaitable<Result<storage::RangedResponse>> get_ranged(std::string_view k,
                                                              std::optional<std::string_view> range) override {
    if (k == key && ++reads >= tear_at && tear_at != 0 && reads - tear_at < tears) {
      if (auto whole = inner->peek(k); whole && !whole->empty()) {
        ++torn;
        auto part = std::make_shared<const storage::Bytes>(whole->substr(0, whole->size() / 2));
        auto response =
            storage::ranged_response_head(storage::ByteRange::whole(), part->size(), "application/octet-stream");
        response.body = storage::memory_reader(part, 0, part->size());
        co_return response;
      }
    }
    co_return co_await inner->get_ranged(k, range);
  }

  asio::awaitable<Result<bool>> exists(std::string_view k) override { return inner->exists(k); }
  asio::awaitable<Result<std::optional<std::uint64_t>>> size(std::string_view k) override { return inner->size(k); }
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view k,
                                                              std::chrono::nanoseconds expires_in) override {
    return inner->presign(k, expires_in);
  }
  asio::awaitable<Result<void>> put_bytes(std::string_view k, storage::Bytes bytes,
                                          std::optional<std::string_view> content_type) override {
    return inner->put_bytes(k, std::move(bytes), content_type);
  }
  asio::awaitable<Result<bool>> put_if_absent(std::string_view k, storage::Bytes bytes,
                                              std::optional<std::string_view> content_type) override {
    return inner->put_if_absent(k, std::move(bytes), content_type);
  }
  asio::awaitable<Result<bool>> put_file_if_absent(std::string_view k, std::string_view spool_path,
                                                   std::optional<std::string_view> content_type) override {
    return inner->put_file_if_absent(k, spool_path, content_type);
  }
  asio::awaitable<Result<storage::Bytes>> get(std::string_view k) override {
    if (tear_gets && k == key && ++reads >= tear_at && tear_at != 0 && reads - tear_at < tears) {
      if (auto whole = inner->peek(k); whole && !whole->empty()) {
        ++torn;
        co_return whole->substr(0, whole->size() / 2);
      }
    }
    co_return co_await inner->get(k);
  }
  asio::awaitable<Result<std::vector<storage::ListEntry>>> list(std::string_view prefix) override {
    return inner->list(prefix);
  }
  asio::awaitable<Result<std::vector<storage::KeyEntry>>> list_all(std::string_view prefix) override {
    return inner->list_all(prefix);
  }
  asio::awaitable<Result<std::vector<storage::KeyEntry>>> list_page(std::string_view prefix,
                                                                    std::optional<std::string_view> start_after,
                                                                    std::size_t limit) override {
    return inner->list_page(prefix, start_after, limit);
  }
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override {
    return inner->delete_keys(keys);
  }
  bool supports_conditional_writes() const override { return true; }
  bool supports_md5_check() const override { return false; }
  asio::awaitable<Result<std::optional<std::pair<storage::Bytes, storage::ETag>>>> get_with_etag(
      std::string_view k) override {
    return inner->get_with_etag(k);
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> head_etag(std::string_view k) override {
    return inner->head_etag(k);
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> put_if_none_match(std::string_view k,
                                                                          storage::Bytes bytes) override {
    return inner->put_if_none_match(k, std::move(bytes));
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> put_if_match(std::string_view k, std::string_view etag,
                                                                     storage::Bytes bytes) override {
    return inner->put_if_match(k, etag, std::move(bytes));
  }
};

}  // namespace marlith::replicate::test
