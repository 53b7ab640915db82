// audit_chain.cpp: the audit's chain seam over the stored chain.
#include "provenance/audit_chain.hpp"

#include "provenance/chain.hpp"
#include "provenance/checkpoint.hpp"

namespace marlith::provenance {

namespace {

class StoredChain final : public audit::CheckpointChain {
 public:
  asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(const storage::StorageHandle& storage) override {
    co_return co_await provenance::read_chain_head(storage);
  }

  asio::awaitable<std::vector<std::size_t>> checkpoint_pass(std::span<const audit::ChainParticipant> participants,
                                                            std::size_t own) override {
    std::vector<ChainBucket> buckets;
    buckets.reserve(participants.size());
    // Order and count are kept, because `own` is passed on unchanged and must mean the same
    // position in both lists.
    for (const auto& p : participants) buckets.push_back(ChainBucket{.storage = p.storage, .identity = p.name});
    co_return co_await provenance::checkpoint_pass(std::move(buckets), own);
  }

  // A fork (different bytes already at that seq) is left in place and logged by the
  // write itself; retrying would not change it, so it counts as done here.
  asio::awaitable<Result<void>> write_chain_link(const audit::ChainParticipant& participant, std::string_view bytes,
                                                 std::uint64_t seq) override {
    ChainBucket bucket{.storage = participant.storage, .identity = participant.name};
    // The view's bytes belong to the caller, so the write gets a string of its own.
    std::string copy(bytes);
    auto written = co_await provenance::write_chain_link(std::move(bucket), seq, std::move(copy));
    if (!written) co_return fail(std::move(written.error()));
    co_return Result<void>{};
  }
};

}  // namespace

// Callers see only the interface; the class stays private to this file.
std::shared_ptr<audit::CheckpointChain> make_audit_chain() { return std::make_shared<StoredChain>(); }

}  // namespace marlith::provenance
