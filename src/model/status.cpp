// status.cpp: project status codecs and the deterministic merge order.
//
// The stored document reads its two own members as they stream by and the plain document
// from the members left over; refusals of that second stage are placed after the object,
// where the reader stands once it has seen every member.
#include "model/status.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace marlith {

namespace json = platform::json;

namespace {

// The position in this table is the enum's numeric value, used in both directions: "quarantined"
// sits at index 2 because Quarantined is 2. Reordering one without the other would give stored
// documents a different meaning.
constexpr std::array<std::string_view, 4> kStatusNames = {"active", "archived", "quarantined", "deprecated"};
// Indexed by StatusOrigin, private 0 and mirror 1. The encoder looks names up here and the parser
// casts the matching index back, so order and enum must agree.
constexpr std::array<std::string_view, 2> kOriginNames = {"private", "mirror"};

Error plain_error(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

Error error_at(std::string_view message, json::Position p) {
  return Error(fmt::format("{} at line {} column {}", message, p.line, p.column), ErrorKind::InvalidInput);
}

// Accepts the name as a string, or as an object with that name as its single key and null as its
// value: "archived" and {"archived":null} both give Archived.
Result<ProjectStatus> read_status_value(json::Value v) {
  auto by_name = [](std::string_view name) -> Result<ProjectStatus> {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
      if (kStatusNames[i] == name) return static_cast<ProjectStatus>(i);
    return fail(plain_error(
        fmt::format("unknown variant `{}`, expected one of `active`, `archived`, `quarantined`, `deprecated`", name)));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    // Checked before the first member is dereferenced, so an empty object is refused here and
    // begin() has a member to point at.
    if (v.size() != 1) return fail(plain_error("invalid value: map, expected map with a single key"));
    json::Member m = *v.members().begin();
    auto status = by_name(m.key());
    if (!status) return status;
    // The key was resolved first, so an object with both an unknown name and a non-null value is
    // refused for its name.
    if (!m.value().is_null())
      return fail(plain_error(fmt::format("invalid type: {}, expected unit", json::describe(m.value()))));
    return status;
  }
  return fail(plain_error(fmt::format("invalid type: {}, expected string or map", json::describe(v))));
}

// A null reason reads the same as a missing one, while an empty string is kept as a reason.
Result<std::optional<std::string>> read_reason(json::Value v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(plain_error(fmt::format("invalid type: {}, expected a string", json::describe(v))));
  return std::optional<std::string>(std::string(v.as_string()));
}

// The plain document's members, in order, as the object form reads them.
class DocFields {
 public:
  explicit DocFields(DuplicateMembers duplicates = DuplicateMembers::Refuse) : duplicates_(duplicates) {}

  // Takes one member at a time. A key other than "status" and "reason" succeeds without being
  // read, so extra members do not make a document unreadable.
  Result<void> take(std::string_view key, json::Value v) {
    const bool refuse = duplicates_ == DuplicateMembers::Refuse;
    if (key == "status") {
      if (status_ && refuse) return fail(plain_error("duplicate field `status`"));
      auto s = read_status_value(v);
      if (!s) return fail(std::move(s.error()));
      status_ = *s;
    } else if (key == "reason") {
      if (reason_seen_ && refuse) return fail(plain_error("duplicate field `reason`"));
      reason_seen_ = true;
      auto r = read_reason(v);
      if (!r) return fail(std::move(r.error()));
      doc_.reason = std::move(*r);
    }
    return {};
  }
  // Callable on an rvalue only, because it moves the document out. Status is required here; a
  // missing reason simply stays empty.
  Result<ProjectStatusDoc> finish() && {
    if (!status_) return fail(plain_error("missing field `status`"));
    doc_.status = *status_;
    return std::move(doc_);
  }

 private:
  DuplicateMembers duplicates_;
  std::optional<ProjectStatus> status_;
  // Kept apart from doc_.reason because a null reason leaves that empty: a null "reason" followed
  // by a second "reason" must still count as a repeat.
  bool reason_seen_ = false;
  ProjectStatusDoc doc_;
};

void write_doc_members(json::Writer& w, const ProjectStatusDoc& doc) {
  w.key("status").string(project_status_name(doc.status));
  if (doc.reason) w.key("reason").string(*doc.reason);
}

// Origin is left out of the test on purpose of the merge: an active document without reason at
// revision 0 says no more than no document, whoever wrote it.
bool equivalent_to_none(const StoredProjectStatus& s) {
  return s.doc.status == ProjectStatus::Active && !s.doc.reason && s.epoch == 0;
}

}  // namespace

std::string_view project_status_name(ProjectStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// The merge rank, which differs from the enum's numbers: Deprecated is 3 in the enum but ranks 1
// here, below Archived and Quarantined.
int project_status_strength(ProjectStatus status) {
  switch (status) {
    case ProjectStatus::Active: return 0;
    case ProjectStatus::Deprecated: return 1;
    case ProjectStatus::Archived: return 2;
    case ProjectStatus::Quarantined: return 3;
  }
  return 0;
}

std::optional<StatusOrigin> status_origin_of(OriginState claim) {
  switch (claim) {
    case OriginState::Private: return StatusOrigin::Private;
    case OriginState::Mirror: return StatusOrigin::Mirror;
    case OriginState::Unclaimed: return std::nullopt;
  }
  return std::nullopt;
}

std::string encode_project_status_doc(const ProjectStatusDoc& doc) {
  json::Writer w;
  w.begin_object();
  write_doc_members(w, doc);
  w.end_object();
  return std::move(w).take();
}

Result<ProjectStatusDoc> parse_project_status_doc(json::Value v, DuplicateMembers duplicates) {
  if (v.is_object()) {
    DocFields fields(duplicates);
    std::vector<json::Member> members;
    // Collected first because KeepLast has to look ahead for a later member with the same key.
    for (json::Member m : v.members()) members.push_back(m);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Only the last of equal keys exists in a map.
      if (duplicates == DuplicateMembers::KeepLast &&
          std::any_of(members.begin() + static_cast<std::ptrdiff_t>(i) + 1, members.end(),
                      [&](const json::Member& later) { return later.key() == members[i].key(); }))
        continue;
      // Under KeepLast a superseded member never gets here, so its value is not validated: an
      // unknown status followed by "status":"active" reads as Active.
      if (auto r = fields.take(members[i].key(), members[i].value()); !r) return fail(std::move(r.error()));
    }
    return std::move(fields).finish();
  }
  // The array form holds the status first and an optional reason second, so ["active"] is
  // complete. Elements are read before the surplus is counted: a bad status in a three-element
  // array is reported as the bad status.
  if (v.is_array()) {
    if (v.size() == 0) return fail(plain_error("invalid length 0, expected struct ProjectStatusDoc with 2 elements"));
    auto status = read_status_value(v.element(0));
    if (!status) return fail(std::move(status.error()));
    ProjectStatusDoc doc{*status, std::nullopt};
    if (v.size() >= 2) {
      auto reason = read_reason(v.element(1));
      if (!reason) return fail(std::move(reason.error()));
      doc.reason = std::move(*reason);
    }
    if (v.size() > 2)
      return fail(plain_error(fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    return doc;
  }
  return fail(plain_error(fmt::format("invalid type: {}, expected struct ProjectStatusDoc", json::describe(v))));
}

// stored_status_digest hashes these bytes, so changing the member order or the omission rules also
// changes which copy wins a tie in compare_stored_status.
std::string encode_stored_project_status(const ProjectStatusDoc& doc, std::uint64_t epoch,
                                         std::optional<StatusOrigin> origin) {
  json::Writer w;
  w.begin_object();
  write_doc_members(w, doc);
  if (epoch != 0) w.key("marlith-epoch").integer(epoch);
  if (origin) w.key("marlith-origin").string(kOriginNames[static_cast<std::size_t>(*origin)]);
  w.end_object();
  return std::move(w).take();
}

Result<StoredProjectStatus> parse_stored_project_status(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  json::Value root = doc->root();
  if (!root.is_object()) return fail(json::invalid_type(root, "struct StoredProjectStatus"));
  StoredProjectStatus out;
  // Separate flags, since a null origin or a revision of 0 leaves the output at its default and
  // could not reveal a repeat.
  bool origin_seen = false, epoch_seen = false;
  std::vector<json::Member> rest;
  for (json::Member m : root.members()) {
    if (m.key() == "marlith-origin") {
      if (origin_seen) return fail(error_at("duplicate field `marlith-origin`", m.key_position()));
      origin_seen = true;
      if (m.value().is_null()) continue;
      auto index = json::read_variant(m.value(), kOriginNames);
      if (!index) return fail(std::move(index.error()));
      out.origin = static_cast<StatusOrigin>(*index);
    } else if (m.key() == "marlith-epoch") {
      if (epoch_seen) return fail(error_at("duplicate field `marlith-epoch`", m.key_position()));
      epoch_seen = true;
      if (auto r = json::read(m.value(), out.epoch); !r) return fail(std::move(r.error()));
    } else {
      // Held back until the whole object has been seen, so a refusal of the two marlith members
      // comes before one about status or reason.
      rest.push_back(m);
    }
  }
  DocFields fields;
  for (json::Member m : rest)
    if (auto r = fields.take(m.key(), m.value()); !r) return fail(error_at(r.error().message(), root.end_position()));
  auto plain = std::move(fields).finish();
  if (!plain) return fail(error_at(plain.error().message(), root.end_position()));
  out.doc = std::move(*plain);
  return out;
}

platform::crypto::Sha256Digest stored_status_digest(const StoredProjectStatus& s) {
  return platform::crypto::sha256(encode_stored_project_status(s.doc, s.epoch, s.origin));
}

// Decides by the first difference found: origin, then revision, then document, then strength, then
// digest. Each step treats both sides alike, so two buckets comparing the same copies in opposite
// order choose the same winner.
int compare_stored_status(const std::optional<StoredProjectStatus>& first,
                          const std::optional<StoredProjectStatus>& second) {
  if (!first && !second) return 0;
  // An absent side loses unless the other says nothing more than absence does; then the answer is
  // 0 and nothing needs copying.
  if (!first) return equivalent_to_none(*second) ? 0 : 2;
  if (!second) return equivalent_to_none(*first) ? 0 : 1;
  const StoredProjectStatus& a = *first;
  const StoredProjectStatus& b = *second;
  // A private document beats a mirror one whatever their revisions.
  if (a.origin == StatusOrigin::Private && b.origin == StatusOrigin::Mirror) return 1;
  if (a.origin == StatusOrigin::Mirror && b.origin == StatusOrigin::Private) return 2;
  // A higher revision wins even with a weaker status: active at revision 5 beats quarantined at
  // revision 3, which lets a status be lifted.
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : 2;
  if (a.doc == b.doc) {
    // Private against mirror was settled above, so differing origins here mean that one side has
    // none; the side that states its origin wins.
    if (a.origin == b.origin) return 0;
    return a.origin ? 1 : 2;
  }
  const int sa = project_status_strength(a.doc.status), sb = project_status_strength(b.doc.status);
  if (sa != sb) return sa > sb ? 1 : 2;
  // The four strengths are distinct, so equal strength means equal status and the reasons differ.
  // The smaller digest wins, an arbitrary choice that does not depend on argument order.
  const auto da = stored_status_digest(a), db = stored_status_digest(b);
  return db < da ? 2 : 1;
}

}  // namespace marlith
