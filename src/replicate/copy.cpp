// copy.cpp: the artifact copy between buckets and the streaming artifact write.
#include "replicate/copy.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "replicate/services.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "replicate/claims.hpp"
#include "replicate/freeze.hpp"
#include "replicate/object_write.hpp"
#include "replicate/sidecar_replace.hpp"
#include "replicate/staging.hpp"
#include "storage/artifact_write.hpp"
#include "storage/buckets.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMetadataType = "text/plain; charset=utf-8";
constexpr std::string_view kProvenanceType = "application/json";

std::optional<std::size_t> bucket_index(const ReplicationServices& services, const storage::StorageHandle& handle) {
  const auto& buckets = services.buckets->buckets();
  for (std::size_t i = 0; i < buckets.size(); ++i)
    if (buckets[i].storage == handle) return i;
  return std::nullopt;
}

// The digest and entity tag of a stored object, hashed as a stream; the tag is read
// before and after so a body that changed meanwhile is not mistaken for the hashed one.
struct Observed {
  std::string sha256;
  std::optional<storage::ETag> etag;
};

asio::awaitable<Result<std::optional<Observed>>> observe(storage::StorageHandle storage, std::string key) {
  std::optional<storage::ETag> before;
  if (storage->supports_conditional_writes()) {
    auto tag = co_await storage->head_etag(key);
    if (!tag) co_return fail(std::move(tag.error()));
    if (!*tag) co_return std::optional<Observed>{};
    before = *tag;
  }
  auto digest = co_await stored_sha256(storage, key);
  if (!digest) co_return fail(std::move(digest.error()));
  if (!*digest) co_return std::optional<Observed>{};
  if (before) {
    auto after = co_await storage->head_etag(key);
    if (!after) co_return fail(std::move(after.error()));
    if (*after != before) before.reset();  // changed while hashed: no tag to repair under
  }
  co_return std::optional<Observed>(Observed{std::move(**digest), std::move(before)});
}

std::optional<std::string> store_md5(const Sidecar& sidecar) {
  if (!sidecar.store_checksum || sidecar.store_checksum->algo != "md5") return std::nullopt;
  std::string md5 = sidecar.store_checksum->value;
  for (char& c : md5)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return md5;
}

// `md5`: the source's store checksum of these bytes, when its sidecar has one.
asio::awaitable<Result<bool>> write_verified_artifact(const StagedSource& staged, storage::StorageHandle destination,
                                                      std::string key, std::optional<std::string> md5) {
  Result<bool> created = false;
  if (staged.form() == StagedSource::Form::Memory) {
    created = co_await destination->put_if_absent(key, staged.bytes(), "application/octet-stream");
  } else {
    auto stored = co_await destination->put_file_if_absent_md5(key, staged.path(), "application/octet-stream");
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) co_return false;
    // The store's own MD5 of the object it created is that of these bytes: it holds
    // them whole, which says more than its size would.
    if (md5 && !(*stored)->empty() && **stored == *md5) co_return true;
    created = true;
  }
  if (!created) co_return fail(std::move(created.error()));
  if (!*created) co_return false;
  auto size = co_await destination->size(key);
  if (!size) co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", key)));
  if (!*size) co_return fail("artifact {} vanished immediately after a create success", key);
  if (**size != staged.size())
    co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **size, staged.size());
  co_return true;
}

asio::awaitable<Result<std::optional<storage::Bytes>>> read_source_companion(storage::StorageHandle source,
                                                                             std::string key, bool listed) {
  if (!listed) co_return std::optional<storage::Bytes>{};
  auto bytes = co_await source->get(key);
  if (!bytes) co_return fail(std::move(bytes.error()).context(fmt::format("read source companion {}", key)));
  co_return std::optional<storage::Bytes>(std::move(*bytes));
}

struct Companions {
  std::optional<storage::Bytes> metadata;
  std::optional<storage::Bytes> provenance;
};

asio::awaitable<Result<bool>> put_companions(storage::StorageHandle destination, const std::string& key,
                                             const Companions& companions) {
  bool wrote = false;
  if (companions.metadata) {
    auto w = co_await storage::write_bytes_verified(*destination, metadata_key(key), *companions.metadata,
                                                    std::string(kMetadataType));
    if (!w) co_return fail(std::move(w.error()));
    wrote |= *w;
  }
  if (companions.provenance) {
    auto w = co_await storage::write_bytes_verified(*destination, provenance_key(key), *companions.provenance,
                                                    std::string(kProvenanceType));
    if (!w) co_return fail(std::move(w.error()));
    wrote |= *w;
  }
  co_return wrote;
}

// A create-only write confirmed by its size; false when not wanted or the key was taken.
asio::awaitable<Result<bool>> create_verified_if(bool wanted, storage::StorageHandle storage, std::string key,
                                                 const std::optional<storage::Bytes>& bytes,
                                                 std::string_view content_type) {
  if (!wanted || !bytes) co_return false;
  storage::ArtifactBody body = storage::InMemoryBody{*bytes};
  co_return co_await storage::write_artifact_verified(*storage, std::move(key), std::move(body), bytes->size(),
                                                      std::string(content_type));
}

asio::awaitable<Result<bool>> copy_companion(storage::StorageHandle from, storage::StorageHandle to, std::string key,
                                             std::string_view content_type, bool on_from, bool on_to) {
  if (!on_from || on_to) co_return false;
  auto bytes = co_await from->get(key);
  if (!bytes) co_return fail(std::move(bytes.error()).context(fmt::format("read source companion {}", key)));
  co_return co_await storage::write_bytes_verified(*to, std::move(key), std::move(*bytes), std::string(content_type));
}

asio::awaitable<Result<Companions>> read_companions(storage::StorageHandle source, std::string key,
                                                    const FileState& source_state,
                                                    std::optional<storage::Bytes> metadata_read) {
  Companions companions;
  if (metadata_read && source_state.metadata) {
    companions.metadata = std::move(metadata_read);
  } else {
    auto m = co_await read_source_companion(source, metadata_key(key), source_state.metadata);
    if (!m) co_return fail(std::move(m.error()));
    companions.metadata = std::move(*m);
  }
  auto p = co_await read_source_companion(source, provenance_key(key), source_state.provenance);
  if (!p) co_return fail(std::move(p.error()));
  companions.provenance = std::move(*p);
  co_return companions;
}

}  // namespace

std::string copy_target_label(const storage::Storage& storage) {
  auto target = storage.copy_target();
  return target ? target->bucket : std::string("local");
}

std::optional<storage::CopyTarget> server_side_copy_plan(const ReplicationServices& services,
                                                         const storage::StorageHandle& source,
                                                         const storage::StorageHandle& destination) {
  auto from = source->copy_target();
  auto to = destination->copy_target();
  if (!from || !to) return std::nullopt;
  auto matrix = services.buckets->copy_matrix();
  if (!matrix) return std::nullopt;
  auto si = bucket_index(services, source), di = bucket_index(services, destination);
  if (!si || !di || *si >= matrix->server_side.size() || *di >= matrix->server_side[*si].size()) return std::nullopt;
  if (!matrix->server_side[*si][*di]) return std::nullopt;
  return from;
}

asio::awaitable<Result<bool>> destination_sidecar_names(storage::StorageHandle storage, std::string sidecar_key,
                                                        std::string digest) {
  auto bytes = co_await storage->get(sidecar_key);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) co_return false;
    co_return fail(std::move(bytes.error()));
  }
  auto sidecar = parse_sidecar(*bytes);
  if (!sidecar)
    co_return fail(std::move(sidecar.error()).context(fmt::format("parse destination sidecar {}", sidecar_key)));
  co_return sidecar->sha256 == digest;
}

asio::awaitable<Result<StagedWrite>> write_staged_artifact(
    const StagedSource& staged, const ReplicationServices& services, storage::StorageHandle source,
    storage::StorageHandle destination, ValidatedProjectName package, std::string filename, Sidecar source_sidecar,
    bool sidecar_published, bool seen_absent) {
  const std::string key = artifact_key(package, filename);
  const std::string sidecar_key = meta_json_key(key);
  const std::string& expected = source_sidecar.sha256;
  const std::string spool_dir = services.spool_dir.string();
  bool repaired = false;

  if (seen_absent) {
    // The key was just listed free: straight to the create-only write. Taken since,
    // it is settled from the first step, as without the listing.
    auto created = co_await write_verified_artifact(staged, destination, key, store_md5(source_sidecar));
    if (!created) co_return fail(std::move(created.error()));
    if (!*created)
      co_return co_await write_staged_artifact(staged, services, source, destination, package, filename,
                                               std::move(source_sidecar), sidecar_published, false);
    services.metrics->replication_objects_total.fetch_add(1);
    services.metrics->replication_bytes_total.fetch_add(staged.size());
    co_return StagedWrite::Written;
  }

  auto found = co_await observe(destination, key);
  if (!found) co_return fail(std::move(found.error()).context(fmt::format("verify destination artifact {}", key)));
  if (*found && (*found)->sha256 != expected) {
    auto names = co_await destination_sidecar_names(destination, sidecar_key, expected);
    if (!names) co_return fail(std::move(names.error()));
    if (*names && (*found)->etag) {
      // The destination's own sidecar names the source's bytes: its artifact is damaged.
      auto damaged = co_await spool_object(destination, key, spool_dir);
      if (!damaged) co_return fail(std::move(damaged.error()));
      if (*damaged) {
        auto kept = co_await write_quarantine_staged(destination, package, filename, **damaged);
        if (!kept) co_return fail(std::move(kept.error()));
      }
      auto bytes = co_await read_spool_file(staged);
      if (!bytes) co_return fail(std::move(bytes.error()));
      auto replaced = co_await destination->put_if_match(key, *(*found)->etag, std::move(*bytes));
      if (!replaced) co_return fail(std::move(replaced.error()));
      if (*replaced) {
        auto size = co_await destination->size(key);
        if (!size)
          co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", key)));
        if (!*size) co_return fail("artifact {} vanished immediately after a create success", key);
        if (**size != staged.size())
          co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **size, staged.size());
        repaired = true;
      }
    }
  }

  auto created = co_await write_verified_artifact(staged, destination, key, store_md5(source_sidecar));
  if (!created) co_return fail(std::move(created.error()));
  if (*created) {
    services.metrics->replication_objects_total.fetch_add(1);
    services.metrics->replication_bytes_total.fetch_add(staged.size());
    co_return StagedWrite::Written;
  }
  auto now = co_await stored_sha256(destination, key);
  if (!now) co_return fail(std::move(now.error()).context(fmt::format("verify raced destination artifact {}", key)));
  if (!*now) co_return fail("verify raced destination artifact {}: vanished after the create-only write lost", key);
  if (**now == expected) co_return repaired ? StagedWrite::Written : StagedWrite::AlreadyThere;
  if (!sidecar_published) {
    auto names = co_await destination_sidecar_names(destination, sidecar_key, **now);
    if (!names) co_return fail(std::move(names.error()));
    if (*names)
      co_return fail(
          "destination artifact at {} holds different private bytes named by its own sidecar ({}); expected {}", key,
          **now, expected);
  }
  auto frozen = co_await freeze_on_byte_conflict(source, destination, package, filename, expected, **now,
                                                 services.metrics.get(), spool_dir);
  if (!frozen) co_return fail(std::move(frozen.error()));
  co_return StagedWrite::Frozen;
}

namespace {

// The artifact written while its source still streams into a growing spool: the write
// made (Written), a freeze, or, when the key was taken meanwhile or already held bytes,
// the whole staged source for the usual streamed write.
asio::awaitable<Result<std::variant<StagedWrite, StagedSource>>> write_while_staging(
    const ReplicationServices& services, storage::StorageHandle source, storage::StorageHandle destination,
    ValidatedProjectName package, std::string filename, const FileState& source_state) {
  using Out = std::variant<StagedWrite, StagedSource>;
  const Sidecar& sidecar = *source_state.sidecar;
  const std::string key = artifact_key(package, filename);
  auto staged_whole = [&]() -> asio::awaitable<Result<Out>> {
    auto s = co_await copy_via_spool(services, source, package, filename, source_state, std::nullopt);
    if (!s) co_return fail(std::move(s.error()));
    co_return Out(std::move(*s));
  };
  // Bytes already at the key take the careful road, which needs the whole source first.
  auto found = co_await destination->exists(key);
  if (!found) co_return fail(std::move(found.error()).context(fmt::format("verify destination artifact {}", key)));
  if (*found) co_return co_await staged_whole();

  auto spool = GrowingSpool::open(services.spool_dir.string(), sidecar.size);
  if (!spool) co_return fail(std::move(spool.error()));
  using namespace asio::experimental::awaitable_operators;
  auto filling = spool->fill(source, key, sidecar.sha256);
  auto writing = storage::put_growing_file_if_absent(*destination, key, spool->file(), "application/octet-stream");
  auto [filled, created] = co_await (std::move(filling) && std::move(writing));
  if (!filled) {
    // Bytes that differ from their sidecar: staged again the usual way, which sets the
    // stale sidecar aside and drops it; any other failure is the transport's.
    if (filled.error().is(ErrorKind::InvalidInput)) co_return co_await staged_whole();
    co_return fail(std::move(filled.error()).context(fmt::format("read source artifact {}", key)));
  }
  if (!created) co_return fail(std::move(created.error()));
  // Taken meanwhile: the staged bytes settle it as any streamed copy does.
  if (!*created) co_return Out(spool->release(sidecar.sha256));
  auto size = co_await destination->size(key);
  if (!size) co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", key)));
  if (!*size) co_return fail("artifact {} vanished immediately after a create success", key);
  if (**size != sidecar.size)
    co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **size, sidecar.size);
  services.metrics->replication_objects_total.fetch_add(1);
  services.metrics->replication_bytes_total.fetch_add(sidecar.size);
  co_return Out(StagedWrite::Written);
}

asio::awaitable<Result<std::optional<StagedSource>>> stage_if(bool wanted, const ReplicationServices& services,
                                                              storage::StorageHandle source,
                                                              ValidatedProjectName package, std::string filename,
                                                              const FileState& source_state,
                                                              std::optional<std::string> spool_path) {
  if (!wanted) co_return std::optional<StagedSource>{};
  auto s = co_await copy_via_spool(services, source, package, std::move(filename), source_state, std::move(spool_path));
  if (!s) co_return fail(std::move(s.error()));
  co_return std::optional<StagedSource>(std::move(*s));
}

// One artifact's copy onto one destination, step by step: the source's companions and
// staged bytes, the destination's claim, then one of three roads (the write that
// follows a growing spool, the staged write, the provider-side copy).
class ArtifactCopy {
 public:
  ArtifactCopy(const storage::StorageHandle& source, const storage::StorageHandle& destination,
               const ValidatedProjectName& package, const std::string& filename, const ReplicationServices& services,
               const FileState& source_state, const std::optional<std::string>& spool_path, AlreadyRead& seen)
      : source(source),
        destination(destination),
        package(package),
        filename(filename),
        services(services),
        source_state(source_state),
        spool_path(spool_path),
        seen(seen),
        sidecar(*source_state.sidecar),
        key(artifact_key(package, filename)),
        mirror(effective_origin(source_state) == FileOrigin::Mirror) {}

  asio::awaitable<Result<bool>> run() {
    auto plan = server_side_copy_plan(services, source, destination);
    // A large artifact streamed between buckets: the destination's write follows the
    // spool as the source fills it, instead of starting after the whole source.
    const bool overlapped = !plan && !spool_path && sidecar.size > kInMemoryStageLimit;
    const bool stage_first = !plan && !overlapped;
    std::optional<StagedSource> staged;
    if (auto read = co_await read_source(stage_first, staged); !read) co_return fail(std::move(read.error()));
    if (auto claim = co_await check_destination_claim(); !claim) co_return fail(std::move(claim.error()));

    if (overlapped) {
      auto ended = co_await copy_overlapped(staged);
      if (!ended) co_return fail(std::move(ended.error()));
      if (*ended) co_return **ended;
    }
    if (staged) co_return co_await copy_staged(*staged);
    co_return co_await copy_provider_side(*plan);
  }

 private:
  const storage::StorageHandle& source;
  const storage::StorageHandle& destination;
  const ValidatedProjectName& package;
  const std::string& filename;
  const ReplicationServices& services;
  const FileState& source_state;
  const std::optional<std::string>& spool_path;
  AlreadyRead& seen;
  const Sidecar& sidecar;
  const std::string key;
  const bool mirror;
  Companions companions;

  // The companions and the staged bytes are both read from the source (or the upload's
  // spool), and neither read waits on the other.
  asio::awaitable<Result<void>> read_source(bool stage_first, std::optional<StagedSource>& staged) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = read_companions(source, key, source_state, std::move(seen.source_metadata));
    auto staging = stage_if(stage_first, services, source, package, filename, source_state, spool_path);
    auto [read, s] = co_await (std::move(reading) && std::move(staging));
    if (!read) co_return fail(std::move(read.error()));
    if (!s) co_return fail(std::move(s.error()));
    companions = std::move(*read);
    staged = std::move(*s);
    co_return Result<void>{};
  }

  // The destination's claim carried (a mirror record) or made private; a mirror
  // record never goes onto a private project.
  asio::awaitable<Result<void>> check_destination_claim() {
    if (!mirror && seen.claim_private) {
      // Read private moments ago in this same replication; claims only move forward.
    } else if (mirror) {
      auto claim = co_await carry_mirror_claim(destination, package);
      if (!claim) co_return fail(std::move(claim.error()));
      if (*claim == FileOrigin::Private)
        co_return fail("destination bucket {} claims '{}' private; refusing to replicate mirror record {} from {}",
                       copy_target_label(*destination), package.view(), filename, copy_target_label(*source));
    } else {
      auto claim = co_await ensure_private_claim(destination, package);
      if (!claim) co_return fail(std::move(claim.error()));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<bool>> publish_sidecar() {
    if (mirror) co_return co_await replace_mirror_sidecar_conditionally(destination, meta_json_key(key), sidecar);
    co_return co_await replace_sidecar_conditionally(destination, meta_json_key(key), sidecar, seen.sidecar_absent);
  }

  // Once the artifact holds the source's bytes: the sidecar beside the companions.
  // The companions describe those very bytes, and nothing lists them before the
  // sidecar is there, so neither write waits on the other.
  asio::awaitable<Result<bool>> publish_record() {
    using namespace asio::experimental::awaitable_operators;
    auto side_write = publish_sidecar();
    auto companion_writes = put_companions(destination, key, companions);
    auto [side, comp] = co_await (std::move(side_write) && std::move(companion_writes));
    if (!side) co_return fail(std::move(side.error()));
    if (!comp) co_return fail(std::move(comp.error()));
    co_return *side || *comp;
  }

  // The write that follows the growing spool. Its outcome ends the copy; or, when it
  // handed back the whole staged source, `staged` holds it and the staged write goes on.
  asio::awaitable<Result<std::optional<bool>>> copy_overlapped(std::optional<StagedSource>& staged) {
    auto wrote = co_await write_while_staging(services, source, destination, package, filename, source_state);
    if (!wrote) co_return fail(std::move(wrote.error()));
    if (std::holds_alternative<StagedSource>(*wrote)) {
      staged.emplace(std::get<StagedSource>(std::move(*wrote)));
      co_return std::optional<bool>{};
    }
    if (std::get<StagedWrite>(*wrote) == StagedWrite::Frozen) co_return std::optional<bool>(false);
    auto published = co_await publish_record();
    if (!published) co_return fail(std::move(published.error()));
    co_return std::optional<bool>(true);
  }

  asio::awaitable<Result<bool>> copy_staged(const StagedSource& staged) {
    using namespace asio::experimental::awaitable_operators;
    // Onto a destination that listed neither the artifact nor its ".metadata", the
    // companion is created beside the artifact: nothing lists it before the sidecar,
    // and create-only it never replaces another writer's. Not created, it is written
    // after the artifact as usual.
    const bool metadata_beside = seen.artifact_absent && seen.metadata_absent && companions.metadata;
    auto artifact_write = write_staged_artifact(staged, services, source, destination, package, filename, sidecar,
                                                false, seen.artifact_absent);
    auto metadata_write =
        create_verified_if(metadata_beside, destination, metadata_key(key), companions.metadata, kMetadataType);
    auto [wrote, beside] = co_await (std::move(artifact_write) && std::move(metadata_write));
    if (!wrote) co_return fail(std::move(wrote.error()));
    bool metadata_written = false;
    if (beside && *beside) {
      companions.metadata.reset();
      metadata_written = true;
    }
    if (*wrote == StagedWrite::Frozen) co_return false;
    // Written: the write's own read-back has just found the staged size at the key.
    if (*wrote != StagedWrite::Written) {
      auto size = co_await destination->size(key);
      if (!size) co_return fail(std::move(size.error()));
      if (!*size) co_return fail("destination artifact at {} was removed before its sidecar was published", key);
      if (**size != staged.size())
        co_return fail("destination artifact at {} holds {} bytes, not the {} this copy landed", key, **size,
                       staged.size());
    }
    auto published = co_await publish_record();
    if (!published) co_return fail(std::move(published.error()));
    co_return *wrote == StagedWrite::Written || *published || metadata_written;
  }

  // A mirror sidecar that was not replaced: one that holds private truth stops the copy.
  asio::awaitable<Result<void>> refuse_private_destination_sidecar() {
    auto stored = co_await destination->get(meta_json_key(key));
    if (!stored) {
      if (!stored.error().is(ErrorKind::NotFound)) co_return fail(std::move(stored.error()));
      co_return Result<void>{};
    }
    auto parsed = parse_sidecar(*stored);
    if (!parsed)
      co_return fail(
          std::move(parsed.error()).context(fmt::format("parse destination sidecar {}", meta_json_key(key))));
    if (parsed->origin == std::optional<std::string>("private"))
      co_return fail("destination bucket {} holds private truth for {}/{}; refusing to copy the mirror record from {}",
                     copy_target_label(*destination), package.view(), filename, copy_target_label(*source));
    co_return Result<void>{};
  }

  // The provider copy overwrites: it runs only onto a free key. True once it landed
  // the sidecar's size and no contradicting checksum; its failure, or none when the key
  // was taken (either way the streaming write follows, which never overwrites bytes a
  // sidecar names).
  asio::awaitable<std::expected<void, std::optional<Error>>> server_side_copy(const storage::CopyTarget& plan) {
    auto taken = co_await destination->exists(key);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) co_return std::unexpected(std::nullopt);
    auto copy = co_await destination->copy_from(plan, key, key, sidecar.size);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    if (copy->kind != storage::CopyOutcome::Kind::Copied) co_return std::unexpected(std::nullopt);
    auto size = co_await destination->size(key);
    if (!size)
      co_return std::unexpected(
          std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", key)));
    if (!*size)
      co_return std::unexpected(Error(fmt::format("artifact {} vanished immediately after a create success", key)));
    if (**size != sidecar.size)
      co_return std::unexpected(Error(
          fmt::format("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **size, sidecar.size)));
    if (compare_store_checksums(sidecar.store_checksum, copy->checksum) == 2)
      co_return std::unexpected(
          Error(fmt::format("server-side copy of {} landed a body whose content checksum contradicts the "
                            "source sidecar ({} != copy {}); refusing to trust it",
                            key, sidecar.store_checksum->value, copy->checksum->value)));
    co_return std::expected<void, std::optional<Error>>{};
  }

  // Provider-side copy: the sidecar first, so a reader finds the file absent, not wrong.
  asio::awaitable<Result<bool>> copy_provider_side(const storage::CopyTarget& plan) {
    auto side = co_await publish_sidecar();
    if (!side) co_return fail(std::move(side.error()));
    if (mirror && !*side) {
      if (auto ok = co_await refuse_private_destination_sidecar(); !ok) co_return fail(std::move(ok.error()));
    }
    auto comp = co_await put_companions(destination, key, companions);
    if (!comp) co_return fail(std::move(comp.error()));

    auto copied = co_await server_side_copy(plan);
    if (copied) {
      services.metrics->replication_objects_total.fetch_add(1);
      services.metrics->replication_bytes_total.fetch_add(sidecar.size);
      services.metrics->replication_server_side_copies_total.fetch_add(1);
      co_return true;
    }
    if (const std::optional<Error>& failure = copied.error())
      platform::log::warn("marlith::replicate", "server-side copy failed; streaming the artifact instead",
                          {{"package", package.view()}, {"filename", filename}, {"error", failure->to_string()}});
    auto s = co_await copy_via_spool(services, source, package, filename, source_state, spool_path);
    if (!s) co_return fail(std::move(s.error()));
    auto wrote = co_await write_staged_artifact(*s, services, source, destination, package, filename, sidecar, true);
    if (!wrote) co_return fail(std::move(wrote.error()));
    if (*wrote == StagedWrite::Frozen) co_return false;
    co_return *wrote == StagedWrite::Written || *side || *comp;
  }
};

}  // namespace

asio::awaitable<Result<bool>> copy_companions(storage::StorageHandle from, storage::StorageHandle to,
                                              ValidatedProjectName package, std::string filename,
                                              const FileState& from_state, const FileState& to_state) {
  const std::string key = artifact_key(package, filename);
  auto m = co_await copy_companion(from, to, metadata_key(key), kMetadataType, from_state.metadata, to_state.metadata);
  if (!m) co_return fail(std::move(m.error()));
  auto p = co_await copy_companion(from, to, provenance_key(key), kProvenanceType, from_state.provenance,
                                   to_state.provenance);
  if (!p) co_return fail(std::move(p.error()));
  co_return *m || *p;
}

asio::awaitable<Result<bool>> copy_artifact(storage::StorageHandle source, storage::StorageHandle destination,
                                            ValidatedProjectName package, std::string filename,
                                            const ReplicationServices& services, FileState source_state,
                                            std::optional<std::string> spool_path, AlreadyRead seen) {
  if (!source_state.sidecar) co_return fail("copy verdict with no source sidecar");
  ArtifactCopy copy(source, destination, package, filename, services, source_state, spool_path, seen);
  co_return co_await copy.run();
}

}  // namespace marlith::replicate
