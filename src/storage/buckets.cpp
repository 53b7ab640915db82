// buckets.cpp: bucket set construction, topology checks and selection switches.
#include "storage/buckets.hpp"

#include <cassert>
#include <map>

#include "model/format.hpp"

namespace marlith::storage {
namespace {

// Builds the bucket set, checks that its buckets can share one topology, and publishes which
// bucket serves writes and which serves reads. Each choice is an immutable BucketSelection behind
// a shared pointer, so a caller keeps a consistent one while another thread switches. Reads follow
// the write selection until a read bucket is pinned. A switch takes a new number from one
// generation counter and stamps it on the write selection and on a pinned read selection alike.
bool tag_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string sanitize_bucket_label(std::string_view identity) {
  if (identity.empty()) return "local";
  std::string out;
  out.reserve(identity.size());
  for (unsigned char c : identity) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character is already one '-'
    out += tag_char(c) ? static_cast<char>(c) : '-';
  }
  return out;
}

TopologyFingerprint topology_fingerprint(std::span<const Bucket> buckets) {
  TopologyFingerprint fp;
  for (const auto& b : buckets) fp.identities.push_back(b.identity);
  // The marlith:: qualifier is needed: unqualified lookup would stop at the function of the same
  // name in this namespace, which takes buckets instead of identities.
  fp.hash = marlith::topology_fingerprint(fp.identities);
  return fp;
}

Result<std::shared_ptr<BucketSet>> new_bucket_set(std::vector<Bucket> buckets) {
  if (buckets.empty()) return fail("BucketSet requires at least one configured bucket");
  return std::make_shared<BucketSet>(std::move(buckets));
}

BucketSet::BucketSet(std::vector<Bucket> buckets) : buckets_(std::move(buckets)) {
  assert(!buckets_.empty());
  // Compares each bucket with those before it and stops at the first repeat. The constructor only
  // records it; validate_bucket_topology turns it into an error.
  for (std::size_t i = 1; i < buckets_.size() && !first_duplicate_; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (buckets_[i].identity == buckets_[j].identity) {
        first_duplicate_ = buckets_[i].identity;
        break;
      }
    }
  }
  // Both slots need a selection from the start, because bump_selection_generation dereferences the
  // current one. The initial choice is bucket 0 at generation 0.
  auto initial = std::make_shared<const BucketSelection>(BucketSelection{buckets_.front().storage, 0, 0});
  write_.selection = initial;
  read_.selection = initial;
}

Result<void> BucketSet::validate_bucket_topology() const {
  // Comes first because equal identities also share a tag and would otherwise get the message
  // about renaming.
  if (first_duplicate_) {
    return fail("duplicate bucket identity '{}' in multi-bucket topology; each configured bucket must be unique",
                *first_duplicate_);
  }
  std::map<std::string, std::string_view> tags;  // tag -> identity
  for (const auto& b : buckets_) {
    std::string tag = sanitize_bucket_label(b.identity);
    auto [it, fresh] = tags.emplace(tag, b.identity);
    if (!fresh) {
      return fail(
          "bucket identities '{}' and '{}' both reduce to storage tag '{}', which would merge their replication and "
          "counter keyspaces; rename one so the two differ in more than punctuation",
          it->second, b.identity, tag);
    }
  }
  for (const auto& b : buckets_) {
    if (!b.storage->supports_conditional_writes()) {
      return fail("multi-bucket requires a backend with conditional writes; bucket '{}' does not support them",
                  b.identity);
    }
  }
  return {};
}

BucketSet::Slot BucketSet::load(const Locked& slot) {
  std::shared_lock lock(slot.mutex);
  return slot.selection;
}

void BucketSet::store(Locked& slot, Slot selection) {
  std::unique_lock lock(slot.mutex);
  slot.selection = std::move(selection);
}

void BucketSet::bump_selection_generation(Locked& slot, std::uint64_t generation) {
  // The exclusive lock spans both the read and the replacement, so a store in between cannot be
  // lost. The new selection is built from old before the assignment lets go of it.
  std::unique_lock lock(slot.mutex);
  const BucketSelection& old = *slot.selection;
  slot.selection = std::make_shared<const BucketSelection>(BucketSelection{old.storage, generation, old.index});
}

std::shared_ptr<const BucketSelection> BucketSet::write_selection() const { return load(write_); }

std::shared_ptr<const BucketSelection> BucketSet::read_selection() const {
  return reads_pinned_.load() ? load(read_) : load(write_);
}

std::shared_ptr<const BucketSelection> BucketSet::select_write_bucket(std::size_t index) {
  assert(index < buckets_.size());
  // fetch_add returns the previous value, so the first switch gets generation 1. A pinned read
  // slot receives the same number but keeps its bucket.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  auto selection = std::make_shared<const BucketSelection>(BucketSelection{buckets_[index].storage, generation, index});
  store(write_, selection);
  // Unpinned reads follow the write selection already.
  if (reads_pinned_.load()) bump_selection_generation(read_, generation);
  return selection;
}

std::shared_ptr<const BucketSelection> BucketSet::pin_read_bucket(std::size_t index) {
  assert(index < buckets_.size());
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  auto selection = std::make_shared<const BucketSelection>(BucketSelection{buckets_[index].storage, generation, index});
  // The slot is filled before the flag is raised; in the other order read_selection could return
  // whatever the slot held before.
  store(read_, selection);
  reads_pinned_.store(true);
  bump_selection_generation(write_, generation);
  return selection;
}

void BucketSet::set_initial_read_bucket(std::size_t index) {
  assert(index < buckets_.size());
  // Uses the current generation without advancing it and leaves the write selection alone, so this
  // does not count as a switch.
  store(read_,
        std::make_shared<const BucketSelection>(BucketSelection{buckets_[index].storage, generation_.load(), index}));
  reads_pinned_.store(true);
}

std::optional<std::uint64_t> BucketSet::topology_generation() const {
  std::shared_lock lock(topology_mutex_);
  return topology_generation_;
}

void BucketSet::set_topology_generation(std::uint64_t generation) {
  std::unique_lock lock(topology_mutex_);
  topology_generation_ = generation;
}

void BucketSet::set_copy_matrix(std::shared_ptr<const CopyMatrix> matrix) {
  std::lock_guard lock(copy_matrix_mutex_);
  // The first non-null matrix stays for good; later calls have no effect.
  if (!copy_matrix_) copy_matrix_ = std::move(matrix);
}

std::shared_ptr<const CopyMatrix> BucketSet::copy_matrix() const {
  std::lock_guard lock(copy_matrix_mutex_);
  return copy_matrix_;
}

}  // namespace marlith::storage
