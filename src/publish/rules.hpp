// rules.hpp: the file names and project names the publishing routes accept, and the
// clock readings publishing records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace marlith {

inline constexpr std::size_t kMaxUploadFilenameBytes = 256;
// The longest project name in normal form that any storage takes.
inline constexpr std::size_t kMaxProjectNameBytes = 256;

// Why a file name is refused, in the order the rules are tested.
enum class FilenameFault : std::uint8_t {
  TooLong,      // over 256 bytes
  Separator,    // '/' or '\'
  Control,      // U+0000..U+001F, U+007F..U+009F
  UrlUnsafe,    // space, '"', '\'', '#', '%', '?', '<' or '>'
  NonAscii,     // any byte from 0x80
  NotArtifact,  // empty, hidden, or a companion or marker name
};

// The first rule `name` breaks; none for an acceptable name. The index pages write file
// names into links unencoded, so every byte that would end or bend a URL or an HTML
// attribute is refused; the names real distributions carry (letters, digits and
// "._-+!") are all accepted.
std::optional<FilenameFault> upload_filename_fault(std::string_view name);
bool is_valid_upload_filename(std::string_view name);

// The answer text for a refused upload file name. The characters that would break links
// get their own explanation.
std::string_view upload_filename_message(FilenameFault fault);

// The refusal of `name` for `fault`: upload_filename_message, except that a name over
// the length limit is told its length, the limit and, when the project name or the
// version makes up most of it, the length of that part.
std::string upload_filename_refusal(std::string_view name, FilenameFault fault);

// 1 to 256 bytes of a-z, 0-9 and '-', the first and last not '-'. Meant for the result
// of normalize_project_name.
bool is_valid_project_name(std::string_view name);

// The status of a publishing answer for a failed storage write: 503 whenever the storage
// is full, whichever write met it (room can come back; the request itself is sound);
// 400 for a name the storage cannot hold (no retry can store it); 503 for a store that
// fails within itself (5xx) or is out of reach; else `otherwise`.
unsigned write_failure_status(const Error& error, unsigned otherwise);

// The longest suffix a stored file's companions and markers add to its name.
inline constexpr std::string_view kLongestFileSuffix = ".mirror-quarantined";

// The refusal of a project name whose own keys the storage cannot hold: its directories
// and change markers "{project}!{id}-upload.intent" against `limits.component_bytes`, and
// the longest of its project-level keys (the marker, the status document) against
// `limits.key_bytes`. Every writer of a project (uploads, fills, status changes) checks it
// before it writes. None when they fit.
std::optional<std::string> unstorable_project_name(const storage::KeyLimits& limits, std::string_view project);

// The refusal of an upload some of whose keys the storage cannot hold, checked before
// anything is written: the project's names (its directories and the change markers
// "{project}!{id}-upload.intent"), the file's name with its longest suffix, each against
// `limits.component_bytes`, then the longest whole key written for the file against
// `limits.key_bytes` (with several buckets, the replication notes, whose destination
// label is at most `replication_label_bytes`). None when every name fits.
std::optional<std::string> unstorable_upload_names(const storage::KeyLimits& limits, std::string_view project,
                                                   std::string_view filename,
                                                   std::optional<std::size_t> replication_label_bytes);

// The wall clock as publishing reads it; tests pass a ManualClock.
platform::UtcTime now_utc(const platform::Clock& clock = platform::real_clock());
// RFC 3339 in UTC with microseconds ("2025-01-31T23:59:59.250000Z"); empty when the time
// cannot be written (outside the years 0000 to 9999).
std::string now_rfc3339(const platform::Clock& clock = platform::real_clock());
// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms(const platform::Clock& clock = platform::real_clock());

}  // namespace marlith
