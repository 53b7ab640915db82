// file_state.hpp: what one bucket holds for one file name, how that is classified,
// and the verdict of comparing two buckets' holdings; and the reads that fill it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "model/names.hpp"
#include "model/sidecar.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::replicate {

// The origin of one copy of a file: private beats mirror beats none.
enum class FileOrigin : std::uint8_t { Private = 0, Mirror = 1, None = 2 };

struct FileState {
  std::optional<Sidecar> sidecar;
  bool artifact = false;
  bool metadata = false;
  bool provenance = false;
  bool tombstone = false;
  bool frozen = false;
  bool mirror_quarantined = false;
  // The claim's origin, kept only for a listed artifact whose sidecar names none.
  FileOrigin claim_origin = FileOrigin::None;
  bool operator==(const FileState&) const = default;
};

// What one replication has read moments before it writes to the destination. Each
// item lets a write skip a read; a write that then finds the key taken settles it as
// it would without it.
struct AlreadyRead {
  bool claim_private = false;                     // the destination's claim was read private
  bool artifact_absent = false;                   // the destination's listing held no artifact
  bool sidecar_absent = false;                    // the destination's listing held no sidecar
  bool metadata_absent = false;                   // the destination's listing held no ".metadata"
  std::optional<storage::Bytes> source_metadata;  // the source's listed ".metadata"
};

struct FileClass {
  enum class Kind : std::uint8_t { Tombstoned, Frozen, MirrorQuarantined, Present, Unknown, Absent };
  Kind kind = Kind::Absent;
  std::string sha256;                    // Present only
  FileOrigin origin = FileOrigin::None;  // Present only: private or mirror
  bool operator==(const FileClass&) const = default;
};

enum class Side : std::uint8_t { A, B };

struct FileVerdict {
  enum class Code : std::uint8_t {
    InStep = 0,
    Undecided = 1,
    Copy = 2,
    SyncSidecar = 3,
    Supersede = 4,
    KeepFirstUpload = 5,
    Freeze = 6,
    Tombstone = 7,
    SpreadFreeze = 8,
    FrozenLeftover = 9,
    MirrorQuarantine = 10,
  };
  Code code = Code::InStep;
  Side side = Side::A;  // meaningful only for Copy, SyncSidecar, Supersede, KeepFirstUpload, SpreadFreeze
  bool operator==(const FileVerdict&) const = default;
};

// Exactly "private" or "mirror"; every other text is none.
FileOrigin parse_sidecar_origin(std::string_view text);
FileOrigin effective_origin(const FileState& state);
FileClass file_state(const FileState& state);

enum class SidecarOrder : std::uint8_t { FirstWins, SecondWins, Same };
// Yank epoch, then yanked, then upload-time revision, then a private upload's own sidecar
// over a backfilled one (no upload moment), then the smaller SHA-256 of the canonical
// encoding: the same answer on every node and for either order.
SidecarOrder compare_sidecars(const Sidecar& first, const Sidecar& second);
FileVerdict compare_same_bytes(const FileState& left, const FileState& right, FileOrigin left_origin,
                               FileOrigin right_origin);
// `left` is side A.
FileVerdict compare_file_states(const FileState& left, const FileState& right);

using NameSet = std::unordered_set<std::string>;

// The project's claim as a file origin: unclaimed and absent give none.
[[nodiscard]] boost::asio::awaitable<Result<FileOrigin>> bucket_claim_origin(storage::StorageHandle storage,
                                                                             ValidatedProjectName package);
// Every name stored under "packages/{package}/", the prefix taken off.
[[nodiscard]] boost::asio::awaitable<Result<NameSet>> list_package_names(storage::StorageHandle storage,
                                                                         ValidatedProjectName package);
// Reads and checks the sidecar only when it is listed. Refuses a sidecar whose origin
// is neither "private" nor "mirror", and one whose sha256 is not 64 lower-case hex
// digits (compared as text, a case difference would freeze the file for good).
[[nodiscard]] boost::asio::awaitable<Result<FileState>> file_state_from_names(storage::StorageHandle storage,
                                                                              ValidatedProjectName package,
                                                                              std::string filename,
                                                                              const NameSet& names,
                                                                              FileOrigin claim_origin);
// The state from a listing and, when the listing holds the sidecar, its bytes as read;
// the same checks as file_state_from_names.
Result<FileState> state_from_names(const ValidatedProjectName& package, const std::string& filename,
                                   const NameSet& names, const std::optional<storage::Bytes>& sidecar_bytes,
                                   FileOrigin claim_origin);
// Keeps the claim's origin in a state read without it, where the state needs it.
void with_claim_origin(FileState& state, FileOrigin claim_origin);
[[nodiscard]] boost::asio::awaitable<Result<FileState>> load_file_state(storage::StorageHandle storage,
                                                                        ValidatedProjectName package,
                                                                        std::string filename);
bool mirror_copy_under_private_claim(const FileState& state, FileOrigin claim_origin);

}  // namespace marlith::replicate
