// audit_chain.hpp: the checkpoint chain as the audit appends to it.
//
// The audit sees the chain through its own seam (audit::CheckpointChain); this plugs
// the chain operations of this folder into it. The commands that audit install it.
#pragma once

#include <memory>

#include "audit/checkpoint_step.hpp"

namespace marlith::provenance {

std::shared_ptr<audit::CheckpointChain> make_audit_chain();

}  // namespace marlith::provenance
