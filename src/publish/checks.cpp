// checks.cpp: the upload checks, field by field, in their fixed order.
#include "publish/checks.hpp"

#include <fmt/format.h>

#include <expected>
#include <fstream>
#include <utility>
#include <vector>

#include "model/coremeta.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/pep440.hpp"
#include "platform/async_primitives.hpp"
#include "platform/unicode.hpp"
#include "publish/rules.hpp"
#include "platform/ascii.hpp"

namespace marlith {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModeFieldsMessage =
    "upload_time requires mirror=true or migration=true (admin); yanked fields require mirror=true";

platform::AsyncSemaphore& metadata_extraction_permits() {
  static platform::AsyncSemaphore permits(4);
  return permits;
}

UploadReply bad_request(std::string text) { return UploadReply{400, std::move(text)}; }

std::optional<std::string> take_field(UploadForm& form, std::string_view name) {
  auto it = form.fields.find(std::string(name));
  if (it == form.fields.end()) return std::nullopt;
  return std::move(it->second);
}

// A value from inside the file, as a refusal quotes it: at most 200 bytes (cut at a
// character boundary) and "..." after a cut one.
std::string quoted_value(std::string_view text) {
  constexpr std::size_t kShown = 200;
  if (text.size() <= kShown) return std::string(text);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return std::string(text.substr(0, end)) + "...";
}

// The first Name or Version header of a wheel's METADATA that disagrees with its file
// name, or headers that installers would read otherwise, as the refusal's text; none
// when they agree. Names compare in normal form, versions by PEP 440 equality
// (spelling apart when either is no PEP 440 version).
std::optional<std::string> metadata_contradiction(const std::string& filename, const CoreMetadataIdentity& id) {
  if (id.lone_carriage_return)
    return fmt::format(
        "'{}' is not a valid wheel: its METADATA headers hold a carriage return that ends no line, "
        "which installers read as a line break and this server does not",
        filename);
  const std::string project = project_from_filename(filename);
  for (const std::string& name : id.names)
    if (normalize_project_name(name) != project)
      return fmt::format("'{}' is not a valid wheel: its METADATA names the project '{}', but the file name says '{}'",
                         filename, quoted_value(name), project);
  std::optional<std::string> file_version = version_from_filename(filename);
  if (!file_version) return std::nullopt;
  auto from_file = platform::pep440::Version::try_parse(*file_version);
  for (const std::string& version : id.versions) {
    auto from_metadata = platform::pep440::Version::try_parse(version);
    bool same = from_file && from_metadata ? *from_file == *from_metadata
                                           : version_match_key(version) == version_match_key(*file_version);
    if (!same)
      return fmt::format("'{}' is not a valid wheel: its METADATA names the version '{}', but the file name says '{}'",
                         filename, quoted_value(version), *file_version);
  }
  return std::nullopt;
}

// The MD5 of a spooled file, read on the blocking pool.
asio::awaitable<Result<std::string>> file_md5_on_pool(std::string path) {
  auto job = [path = std::move(path)]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("open {}", path);
    platform::crypto::Md5 md5;
    std::vector<char> buf(256 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) md5.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return fail("read {}", path);
    return platform::crypto::hex_lower(md5.finish());
  };
  Result<std::string> got = co_await platform::run_blocking(std::move(job));
  co_return got;
}

// A check's outcome: its value, or the refusal the upload is answered with.
template <class T>
using Checked = std::expected<T, UploadReply>;

std::unexpected<UploadReply> refuse(UploadReply r) { return std::unexpected(std::move(r)); }

// The file, and its name from the file part or the "filename" field.
Checked<std::string> check_file_name(const UploadForm& form) {
  std::string filename;
  if (form.file_name) filename = *form.file_name;
  else if (const std::string* f = form.field("filename")) filename = *f;
  else return refuse(bad_request("Missing filename"));
  if (!form.spool) return refuse(bad_request("Missing file content"));
  if (auto fault = upload_filename_fault(filename))
    return refuse(bad_request(upload_filename_refusal(filename, *fault)));
  return filename;
}

// The project, from the "name" field or the file name; a plain wheel must belong to it.
Checked<ValidatedProjectName> check_project(const UploadForm& form, const std::string& filename, bool mirror,
                                            bool is_wheel) {
  const std::string* name_field = form.field("name");
  std::string project = name_field ? normalize_project_name(*name_field) : project_from_filename(filename);
  if (is_wheel && !mirror && project_from_filename(filename) != project)
    return refuse(bad_request(fmt::format("wheel '{}' does not belong to project '{}'", filename, project)));
  std::optional<ValidatedProjectName> package;
  if (is_valid_project_name(project)) package = validated_project_name(project);
  if (!package && project.size() > kMaxProjectNameBytes)
    return refuse(bad_request(fmt::format("Invalid package name: project name too long: {} bytes, at most {}",
                                          project.size(), kMaxProjectNameBytes)));
  if (!package) return refuse(bad_request("Invalid package name"));
  return std::move(*package);
}

// A wheel's METADATA, one of few extractions at a time.
asio::awaitable<Checked<std::optional<WheelMetadataOutcome>>> extract_metadata(const UploadForm& form, bool is_wheel) {
  if (!is_wheel) co_return std::optional<WheelMetadataOutcome>{};
  Result<platform::AsyncSemaphore::Permit> permit = co_await metadata_extraction_permits().acquire();
  if (!permit) co_return refuse(UploadReply{500, "Metadata extraction task failed"});
  Result<WheelMetadataOutcome> got = co_await extract_wheel_metadata_on_pool(form.spool->path());
  permit->release();
  if (!got) co_return refuse(UploadReply{500, "Metadata extraction task failed"});
  co_return std::optional<WheelMetadataOutcome>(std::move(*got));
}

// The client's digest, hex in either case. Older clients send only an MD5; it is
// checked when no SHA-256 came, so the common path does no MD5 work of its own. The
// file's MD5 when known.
asio::awaitable<Checked<std::string>> check_digests(const UploadForm& form) {
  std::string md5 = form.spool->md5();
  if (const std::string* digest = form.field("sha256_digest");
      digest && !platform::ascii::iequals(*digest, form.spool->sha256()))
    co_return refuse(
        bad_request(fmt::format("sha256_digest mismatch: form says {}, file is {}", *digest, form.spool->sha256())));
  if (const std::string* digest = form.field("md5_digest"); digest && !form.field("sha256_digest")) {
    // The form reader hashes MD5 on the spool's lane when the field came before the
    // file; a field sent after it leaves the file to be read once more.
    if (md5.empty()) {
      Result<std::string> got = co_await file_md5_on_pool(form.spool->path());
      if (!got)
        co_return refuse(UploadReply{500, fmt::format("Could not hash uploaded file: {}", got.error().to_string())});
      md5 = std::move(*got);
    }
    if (!platform::ascii::iequals(*digest, md5))
      co_return refuse(bad_request(fmt::format("md5_digest mismatch: form says {}, file is {}", *digest, md5)));
  }
  co_return md5;
}

// The version: the "version" field, which must match the file name's, or the file name's.
Checked<std::string> check_version(const UploadForm& form, const std::string& filename) {
  const std::string* version_field = form.field("version");
  std::optional<std::string> file_version = version_from_filename(filename);
  if (version_field && file_version && version_match_key(*version_field) != version_match_key(*file_version))
    return refuse(bad_request(fmt::format("version '{}' does not match filename '{}'", *version_field, filename)));
  return version_field ? *version_field : file_version.value_or(std::string());
}

// Who may use which mode, and what plain uploads may not carry.
Checked<void> check_mode(const UploadForm& form, UploadCheckSettings& settings, bool mirror, bool migration,
                         const std::string& version, const std::string& filename) {
  if (migration) {
    if (settings.admin_refusal) return refuse(std::move(*settings.admin_refusal));
    if (mirror) return refuse(bad_request("migration and mirror are mutually exclusive"));
  } else if (mirror) {
    if (!form.is_admin) {
      // Only a caller that may upload gets here: its credential is valid, so the
      // refusal is 403 and no failed login.
      if (settings.admin_configured) return refuse(UploadReply{403, "Mirror uploads require the admin credential"});
      return refuse(UploadReply{403, "Mirror uploads are disabled (no admin credential configured)"});
    }
  } else if (form.field("upload_time")) {
    return refuse(bad_request(std::string(kModeFieldsMessage)));
  }
  if (!mirror) {
    if (form.field("yanked") || form.field("yanked_reason"))
      return refuse(bad_request(std::string(kModeFieldsMessage)));
    if (form.field("attestations"))
      return refuse(
          bad_request("marlith relays mirrored provenance (via the proxy and sync) but does not verify first-party "
                      "attestations; re-run the upload without --attestations"));
    if (!settings.allow_legacy_versions && !platform::pep440::Version::try_parse(version))
      return refuse(bad_request(fmt::format(
          "version '{}' for '{}' is not a valid PEP 440 version; marlith rejects legacy versions by default. "
          "Re-tag the release, or pass --allow-legacy-versions (MARLITH_ALLOW_LEGACY_VERSIONS=true) to accept it.",
          version, filename)));
  }
  return {};
}

// Metadata travels with wheels only. A wheel must say one thing to every reader:
// installers read the last of two same-named members, this server the first, and
// they refuse a METADATA that names another project or version than the file.
Checked<std::optional<std::string>> check_metadata(std::optional<WheelMetadataOutcome>& extracted,
                                                   const std::string& filename, bool mirror, bool migration) {
  std::optional<std::string> metadata;
  if (extracted && extracted->duplicate)
    return refuse(bad_request(fmt::format("'{}' is not a valid wheel: it holds two members named '{}'", filename,
                                          quoted_value(*extracted->duplicate))));
  if (extracted && extracted->kind == WheelMetadataOutcome::Kind::Found && !mirror) {
    if (auto contradiction = metadata_contradiction(filename, parse_core_metadata_identity(extracted->bytes)))
      return refuse(bad_request(std::move(*contradiction)));
  }
  // Too large to keep as the companion, but not too large to be checked: its headers
  // come first. Headers that run past the limit cannot be checked, and refuse it.
  if (extracted && extracted->kind == WheelMetadataOutcome::Kind::TooLarge && extracted->head && !mirror) {
    std::optional<CoreMetadataIdentity> id = parse_core_metadata_identity_prefix(*extracted->head);
    if (!id)
      return refuse(bad_request(
          fmt::format("'{}' is not a valid wheel: its METADATA is over {} bytes and its headers do not end within them",
                      filename, kMaxWheelMetadataBytes)));
    if (auto contradiction = metadata_contradiction(filename, *id))
      return refuse(bad_request(std::move(*contradiction)));
  }
  // Past the entry limit the directory is not read, so neither the name nor a second
  // member can be checked: such a wheel could say anything to installers.
  if (extracted && extracted->kind == WheelMetadataOutcome::Kind::TooLarge && !extracted->head && !mirror && !migration)
    return refuse(bad_request(
        fmt::format("'{}' is not a valid wheel: its zip holds more than {} entries, the most this server reads to "
                    "find its METADATA",
                    filename, kMaxWheelEntries)));
  if (extracted) {
    if (extracted->kind == WheelMetadataOutcome::Kind::Found) metadata = std::move(extracted->bytes);
    else if (!mirror && !migration && extracted->kind == WheelMetadataOutcome::Kind::Missing)
      return refuse(bad_request(fmt::format(
          "'{}' is not a valid wheel: expected a zip with a <name>-<version>.dist-info/METADATA file", filename)));
  }
  return metadata;
}

// The upload time, recorded as sent; now when none was.
Checked<std::string> check_upload_time(const UploadForm& form, const UploadCheckSettings& settings) {
  if (const std::string* t = form.field("upload_time")) {
    if (!platform::parse_rfc3339(*t)) return refuse(bad_request(fmt::format("upload_time is not RFC 3339: {}", *t)));
    return *t;
  }
  return now_rfc3339(settings.clock ? *settings.clock : platform::real_clock());
}

// Only mirror copies arrive yanked.
Yanked yanked_of(const UploadForm& form, bool mirror) {
  Yanked yanked;
  if (mirror) {
    std::string_view reason;
    if (const std::string* r = form.field("yanked_reason")) reason = platform::trim_unicode_white_space(*r);
    yanked = reason.empty() ? Yanked::flag(form.flag("yanked")) : Yanked::reason(std::string(reason));
  }
  return yanked;
}

}  // namespace

std::string version_match_key(std::string_view version) {
  std::string key;
  for (char c : version) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) key.push_back(platform::ascii::lower(c));
    else if (key.empty() || key.back() != '_') key.push_back('_');
  }
  std::size_t b = key.find_first_not_of('_');
  if (b == std::string::npos) return {};
  std::size_t e = key.find_last_not_of('_');
  return key.substr(b, e - b + 1);
}

asio::awaitable<std::expected<AcceptedUpload, UploadReply>> check_upload(UploadForm form,
                                                                         UploadCheckSettings settings) {
  Checked<std::string> filename = check_file_name(form);
  if (!filename) co_return std::unexpected(std::move(filename.error()));
  const bool mirror = form.flag("mirror");
  const bool migration = form.flag("migration");
  const bool is_wheel = filename->ends_with(".whl");
  Checked<ValidatedProjectName> package = check_project(form, *filename, mirror, is_wheel);
  if (!package) co_return std::unexpected(std::move(package.error()));
  Checked<std::optional<WheelMetadataOutcome>> extracted = co_await extract_metadata(form, is_wheel);
  if (!extracted) co_return std::unexpected(std::move(extracted.error()));
  Checked<std::string> md5 = co_await check_digests(form);
  if (!md5) co_return std::unexpected(std::move(md5.error()));
  Checked<std::string> version = check_version(form, *filename);
  if (!version) co_return std::unexpected(std::move(version.error()));
  if (Checked<void> mode = check_mode(form, settings, mirror, migration, *version, *filename); !mode)
    co_return std::unexpected(std::move(mode.error()));
  Checked<std::optional<std::string>> metadata = check_metadata(*extracted, *filename, mirror, migration);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  Checked<std::string> upload_time = check_upload_time(form, settings);
  if (!upload_time) co_return std::unexpected(std::move(upload_time.error()));
  Yanked yanked = yanked_of(form, mirror);

  FinishedSpool spool = std::move(*form.spool);
  form.spool.reset();
  std::string sha256 = spool.sha256();
  std::uint64_t size = spool.size();
  co_return AcceptedUpload{
      .package = std::move(*package),
      .filename = std::move(*filename),
      .sha256 = std::move(sha256),
      .md5 = std::move(*md5),
      .version = std::move(*version),
      .upload_time = std::move(*upload_time),
      .spool = std::move(spool),
      .requires_python = take_field(form, "requires_python"),
      .yanked = std::move(yanked),
      .metadata = std::move(*metadata),
      .provenance = take_field(form, "provenance"),
      .size = size,
      .mirror = mirror,
      .is_wheel = is_wheel,
  };
}

}  // namespace marlith
