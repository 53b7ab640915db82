// checkpoint_step.hpp: what the audit needs of the checkpoint chain, and the audit's checkpoint
// step on top of it.
//
// The link document is model/chain_link; the chain's operations (catch-up of lagging
// buckets, replay) live with provenance; the commands that audit plug it in by installing a CheckpointChain. With
// none installed (unit tests) the audit sweeps as with transparency off.
//
// audit_checkpoint_step:
//   participants (pinned bucket + healthy peers) --checkpoint_pass--> candidates
//   take carried entries --empty--> END
//   no candidate --> DEFER
//   ATTEMPT 1..2: fence, pinned head -> next link (created by the services' clock),
//                 arbiter head check, serialise, put_if_none_match on the arbiter
//                 taken (1st) -> pass again -> ATTEMPT 2; taken (2nd) -> DEFER
//                 written -> copies to other candidates -> END
//   DEFER: count, carry the entries (and drop their fingerprints so a restart that
//          loses the carry audits those projects again)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audit/carried.hpp"
#include "audit/package_maintenance.hpp"
#include "model/chain_link.hpp"
#include "model/layout.hpp"
#include "platform/error.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

struct ChainParticipant {
  std::string name;
  storage::StorageHandle storage;
};

class CheckpointChain {
 public:
  virtual ~CheckpointChain() = default;
  // None when the bucket holds no link.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(
      const storage::StorageHandle& storage) = 0;
  // Positions (ascending) of the participants that take part in the next link; empty
  // when the pass defers.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::size_t>> checkpoint_pass(
      std::span<const ChainParticipant> participants, std::size_t own) = 0;
  // Create-only copy of a link; identical bytes already there count as written.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write_chain_link(const ChainParticipant& participant,
                                                                              std::string_view bytes,
                                                                              std::uint64_t seq) = 0;
};

// Appends one link with `entries` (and what earlier audits carried) or carries them;
// `lease`: the one the audit runs under, none when no lease is involved.
[[nodiscard]] boost::asio::awaitable<void> audit_checkpoint_step(const AuditServices& services, CheckpointChain& chain,
                                                                 const storage::BucketSelection& selection,
                                                                 CheckpointEntries entries, const LeaseDeadline& lease);

// Parks entries for the next audit and drops their projects' fingerprints, so that a
// restart, which loses the parked entries, audits those projects again in full.
[[nodiscard]] boost::asio::awaitable<void> carry_for_next_audit(const storage::StorageHandle& storage,
                                                                CheckpointEntries entries);

}  // namespace marlith::audit
