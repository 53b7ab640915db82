// coremeta.hpp: the tolerant core-metadata reader and the extraction of a wheel's METADATA member.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/zip.hpp"

namespace marlith {

// What the index shows of a release, read from METADATA or PKG-INFO.
struct CoreMetadata {
  std::optional<std::string> version;
  std::optional<std::string> summary;
  std::optional<std::string> author;
  std::optional<std::string> author_email;
  std::optional<std::string> license;
  std::optional<std::string> keywords;
  std::optional<std::string> requires_python;
  std::optional<std::string> description;
  std::optional<std::string> description_content_type;
  std::vector<std::string> classifiers;
  std::vector<std::string> requires_dist;
  std::vector<std::pair<std::string, std::string>> project_urls;  // (label, URL)

  bool operator==(const CoreMetadata&) const = default;
};

// Never fails: invalid UTF-8 reads as U+FFFD, unknown headers are skipped,
// and any input gives a record, possibly empty.
CoreMetadata parse_core_metadata(std::string_view bytes);

// The Name and Version headers, which the record above leaves out: what installers
// compare with a file's name. Every non-blank value in file order, read by the same
// rules; installers take the first, the record above the last.
struct CoreMetadataIdentity {
  std::vector<std::string> names;
  std::vector<std::string> versions;
  // A CR not followed by LF among the headers: installers' email parser ends a line
  // there, the reader above does not, so the two read different headers.
  bool lone_carriage_return = false;
  bool operator==(const CoreMetadataIdentity&) const = default;
};
CoreMetadataIdentity parse_core_metadata_identity(std::string_view bytes);
// The same from the first bytes of a longer file: none unless a blank line ends the
// headers within them, since a header cut off, or one after the cut, could name
// another project.
std::optional<CoreMetadataIdentity> parse_core_metadata_identity_prefix(std::string_view head);

// Drops characters below U+0020 other than TAB, LF and CR, and DEL; the C1
// range and everything else stays. `text` is UTF-8.
std::string strip_control_chars(std::string_view text);

inline constexpr std::uint64_t kMaxWheelEntries = 262'144;
inline constexpr std::uint64_t kMaxWheelMetadataBytes = 16 * 1024 * 1024;

struct WheelMetadataOutcome {
  enum class Kind : std::uint8_t {
    Found,     // `bytes` holds the member, at most kMaxWheelMetadataBytes
    Missing,   // no qualifying member, or the file, archive or member is unreadable
    TooLarge,  // too many entries, or the member is declared or read too large
  };
  Kind kind = Kind::Missing;
  std::string bytes;
  // A member name that two entries share, as installers read names
  // (zip::reader_name_key); the first such name in directory order. Installers
  // read the last of them, this extraction the first, so such a wheel says two
  // things. Looked for whenever the whole directory is walked.
  std::optional<std::string> duplicate{};
  // TooLarge for a member over the size limit: its first kMaxWheelMetadataBytes bytes,
  // where its Name and Version headers stand (empty when even those cannot be read).
  // None otherwise, too many entries included.
  std::optional<std::string> head{};

  bool operator==(const WheelMetadataOutcome&) const = default;
};

// Reads the first top-level "<dir>.dist-info/METADATA" member of the wheel at
// `path` under the entry and size limits, and notes a duplicate member name. Blocking: file input and inflating.
// No error leaves it; the file is never modified.
WheelMetadataOutcome extract_wheel_metadata(std::string path);
// The same over any random-access source.
WheelMetadataOutcome extract_wheel_metadata_from(std::unique_ptr<platform::zip::Source> source);

// Runs extract_wheel_metadata on the blocking pool. Fails only when the job
// itself ends abnormally: "Metadata extraction task failed".
boost::asio::awaitable<Result<WheelMetadataOutcome>> extract_wheel_metadata_on_pool(std::string path);

}  // namespace marlith
