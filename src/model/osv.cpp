// osv.cpp: OSV record decoders; unknown fields are skipped, known ones type-checked.
#include "model/osv.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

using json::read_rows;

// A Record field that stores the result of one of the decoders above.
template <typename T, typename Parse>
auto into(T& target, Parse parse) {
  // The target is held by reference and must outlive the decode call. The uses below meet this by
  // building the callback and running decode in one expression, over a target that outlives it.
  return [&target, parse](json::Value v) -> Result<void> {
    auto r = parse(v);
    if (!r) return fail(std::move(r.error()));
    // Assigned only after a successful parse, so a failed one leaves the target as it was.
    target = std::move(*r);
    return {};
  };
}

}  // namespace

Result<OsvPackage> parse_osv_package(json::Value v) {
  OsvPackage p;
  // An absent key leaves its string empty, so callers cannot tell it from a key that is present
  // with "".
  auto r = json::Record("OsvPackage").optional("name", p.name).optional("ecosystem", p.ecosystem).decode(v);
  if (!r) return fail(std::move(r.error()));
  return p;
}

Result<OsvDatabaseSpecific> parse_osv_database_specific(json::Value v) {
  OsvDatabaseSpecific d;
  auto r = json::Record("OsvDatabaseSpecific").optional("severity", d.severity).decode(v);
  if (!r) return fail(std::move(r.error()));
  return d;
}

Result<std::vector<OsvEvent>> parse_osv_event(json::Value v) {
  return read_rows<OsvEvent>(v, [](json::Value e, OsvEvent& ev) {
    // Both bounds are std::optional, so an event that gives only "introduced" stays distinct from
    // one whose "fixed" is an empty string.
    return json::Record("OsvEvent").optional("introduced", ev.introduced).optional("fixed", ev.fixed).decode(e);
  });
}

Result<std::vector<OsvRange>> parse_osv_range(json::Value v) {
  return read_rows<OsvRange>(v, [](json::Value e, OsvRange& range) {
    // One link in the chain from affected to ranges to events; `into` hands a bad event's error up
    // each level until the whole advisory fails.
    return json::Record("OsvRange").optional("events", into(range.events, parse_osv_event)).decode(e);
  });
}

Result<std::vector<OsvAffected>> parse_osv_affected(json::Value v) {
  return read_rows<OsvAffected>(v, [](json::Value e, OsvAffected& a) {
    // "versions" is a plain string list, so the reader fills it without a decoder from this file.
    return json::Record("OsvAffected")
        .optional("package", into(a.package, parse_osv_package))
        .optional("ranges", into(a.ranges, parse_osv_range))
        .optional("versions", a.versions)
        .decode(e);
  });
}

Result<std::vector<OsvSeverity>> parse_osv_severity(json::Value v) {
  // These rows are the advisory's own severity list and keep just the score text; the single
  // severity under "database_specific" is a separate field.
  return read_rows<OsvSeverity>(v, [](json::Value e, OsvSeverity& s) {
    return json::Record("OsvSeverity").optional("score", s.score).decode(e);
  });
}

Result<OsvAdvisory> parse_osv_advisory(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  OsvAdvisory a;
  // Even "id" is optional, so an empty object decodes to an advisory with an empty id, and a
  // caller that needs one must check for it.
  auto r = json::Record("OsvAdvisory")
               .optional("id", a.id)
               .optional("summary", a.summary)
               .optional("modified", a.modified)
               .optional("withdrawn", a.withdrawn)
               .optional("affected", into(a.affected, parse_osv_affected))
               .optional("severity", into(a.severity, parse_osv_severity))
               .optional("database_specific", into(a.database_specific, parse_osv_database_specific))
               .decode(doc->root());
  // The partly filled advisory is discarded, so callers never see a half-read record.
  if (!r) return fail(std::move(r.error()));
  return a;
}

}  // namespace marlith
