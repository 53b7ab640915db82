// refused_artifacts.hpp: artifacts this process stored for an upload it then answered
// with an error and could not take back at once. Until they are taken back they are
// neither backfilled into the index nor held against a retry of the upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlith {

// `intent_id`: the refused upload's intent marker, which may stay unpaired meanwhile.
void note_refused_artifact(std::string_view key, std::string_view intent_id);
void forget_refused_artifact(std::string_view key);
// The refused upload's intent id; none when `key` is not held back.
std::optional<std::string> refused_artifact_intent(std::string_view key);

}  // namespace marlith
