// torn_storage.hpp: an in-memory bucket whose n-th read of one key (and as many after it
// as asked) answers with only part of the object, and a length to match, as a store still
// settling a newly created object may (its HEAD keeps reporting the whole size).
#pragma once

#include <memory>
#include <string>

#include "storage/forwarding_storage.hpp"
#include "support/memory_storage.hpp"

namespace marlith::replicate::test {

namespace asio = boost::asio;

class TornReads final : public storage::ForwardingStorage {
 public:
  explicit TornReads(std::shared_ptr<storage::MemoryStorage> memory)
      : ForwardingStorage(memory), inner(std::move(memory)) {}

  std::shared_ptr<storage::MemoryStorage> inner;
  std::string key;            // the key whose reads are counted
  std::uint64_t tear_at = 0;  // which read of it comes back torn (1-based); 0: none
  std::uint64_t tears = 1;    // how many reads, from that one on, come back torn
  std::uint64_t reads = 0;
  std::uint64_t torn = 0;
  bool tear_gets = false;  // whole reads (get) of the key are counted and torn as well

  asio::awaitable<Result<storage::ReadAnswer>> read(std::string_view k, storage::ReadOptions options) override {
    const bool counted =
        options.form == storage::ReadForm::Ranged || (tear_gets && options.form == storage::ReadForm::Whole);
    if (counted && k == key && ++reads >= tear_at && tear_at != 0 && reads - tear_at < tears) {
      if (auto whole = inner->peek(k); whole && !whole->empty()) {
        ++torn;
        if (options.form == storage::ReadForm::Whole)
          co_return storage::ReadAnswer{.bytes = whole->substr(0, whole->size() / 2)};
        auto part = std::make_shared<const storage::Bytes>(whole->substr(0, whole->size() / 2));
        auto response =
            storage::ranged_response_head(storage::ByteRange::whole(), part->size(), "application/octet-stream");
        response.body = storage::memory_reader(part, 0, part->size());
        co_return storage::ReadAnswer{.ranged = std::move(response)};
      }
    }
    co_return co_await inner->read(k, options);
  }
};

}  // namespace marlith::replicate::test
