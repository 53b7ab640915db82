// checks.hpp: deciding whether a read upload form may be stored, and with what: file
// name and project, digest and version agreement, the mirror and migration modes, the
// wheel's METADATA, the upload time and the yank state of mirror copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/names.hpp"
#include "platform/time.hpp"
#include "publish/form.hpp"
#include "publish/spool.hpp"
#include "model/yanked.hpp"

namespace marlith {

// An upload that passed every check, for the storing step, which owns the spool from here.
struct AcceptedUpload {
  ValidatedProjectName package;
  std::string filename;
  std::string sha256;  // of the spooled file, lower-case hex
  std::string md5;
  std::string version;      // possibly empty
  std::string upload_time;  // RFC 3339 text
  FinishedSpool spool;
  std::optional<std::string> requires_python;  // as sent
  Yanked yanked;
  std::optional<std::string> metadata;    // the wheel's METADATA member
  std::optional<std::string> provenance;  // as sent
  std::uint64_t size = 0;
  bool mirror = false;
  bool is_wheel = false;  // the name ends in ".whl", case-sensitively
};

struct UploadCheckSettings {
  bool allow_legacy_versions = false;
  // Admin user name and password both set and non-empty.
  bool admin_configured = false;
  // What require_admin answers for this request; consulted only for migration uploads.
  // None: the caller passes.
  std::optional<UploadReply> admin_refusal;
  const platform::Clock* clock = nullptr;  // null: the real clock
};

// The text two version spellings must share: ASCII letters lowered, digits kept, every
// other run of characters one '_', no '_' at either end ("1.0.RC1" -> "1_0_rc1").
std::string version_match_key(std::string_view version);

// Runs the checks in order; the first refusal is the reply, and the form (with its spool
// file) is dropped before it is returned. A wheel's METADATA is extracted on the blocking
// pool, at most four extractions at a time in the process.
// Bind `settings` to a named local before co_await-ing this.
[[nodiscard]] boost::asio::awaitable<std::expected<AcceptedUpload, UploadReply>> check_upload(
    UploadForm form, UploadCheckSettings settings);

}  // namespace marlith
