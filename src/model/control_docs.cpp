// control_docs.cpp: codecs of the control documents.
#include "model/control_docs.hpp"

#include <algorithm>

#include "platform/json.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

// Writes at the writer's current position, so the caller must just have written the key this
// object belongs to. The map yields its names in byte order, so equal counts always encode to the
// same text; an empty map gives an empty object.
void write_counts(json::Writer& w, const std::map<std::string, std::uint64_t>& counts) {
  w.begin_object();
  for (const auto& [name, count] : counts) w.key(name).integer(count);
  w.end_object();
}

// Keeps the given order and any duplicates; an empty list is written as an empty array, which the
// readers' required keys depend on.
void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Shared by the parsers below: the body is parsed, then `decode` fills a default-constructed T
// from the root. A field that `decode` leaves alone keeps its member default, and an error at
// either step discards the half-filled value. The parsed document stays alive until `decode` has
// returned.
template <typename T, typename Decode>
Result<T> decode_document(std::string_view body, Decode&& decode) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  T out;
  auto r = decode(doc->root(), out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

// All eight keys are required, so a row written without one of them makes the whole report
// unreadable. Add a new field as optional if reports already stored must still parse.
Result<void> read_report_row(json::Value v, ReportRow& row) {
  return json::Record("ReportRow")
      .required("package", row.package)
      .required("version", row.version)
      .required("origin", row.origin)
      .required("advisories", row.advisories)
      .required("severity", row.severity)
      .required("fixed_in", row.fixed_in)
      .required("downloads_30d", row.downloads_30d)
      .required("blocked", row.blocked)
      .decode(v);
}

}  // namespace

// The key spellings must match parse_lease, including the hyphen in "expires-at" where the field
// has an underscore.
std::string encode_lease(const Lease& l) {
  json::Writer w;
  w.begin_object()
      .key("holder")
      .string(l.holder)
      .key("term")
      .integer(l.term)
      .key("generation")
      .integer(l.generation)
      .key("expires-at")
      .integer(l.expires_at)
      .end_object();
  // take() is called on an rvalue: the finished text is taken out of the writer, which is not used
  // again.
  return std::move(w).take();
}

std::string encode_segment(const Segment& s) {
  json::Writer w;
  w.begin_object().key("resolution_secs").integer(s.resolution_secs).key("buckets").begin_object();
  // Labels come out in byte order, which for zero-padded "HH:MM" is also time order: "09:30"
  // before "10:00".
  for (const auto& [label, counts] : s.buckets) {
    w.key(label);
    write_counts(w, counts);
  }
  // The first end closes "buckets", the second the document.
  w.end_object().end_object();
  return std::move(w).take();
}

std::string encode_day_summary(const DaySummary& s) {
  json::Writer w;
  w.begin_object().key("total").integer(s.total).key("top");
  // The top projects are written in name order, not by rank: counts b=9 and a=2 give "a" first. A
  // reader that wants the ranking has to sort by count.
  write_counts(w, s.top);
  w.end_object();
  return std::move(w).take();
}

std::string encode_quarantined_set(const std::vector<std::string>& names, std::uint64_t epoch) {
  json::Writer w;
  w.begin_object().key("quarantined");
  write_strings(w, names);
  w.key("marlith-epoch").integer(epoch).end_object();
  return std::move(w).take();
}

std::string encode_advisory_report(const Report& r) {
  json::Writer w;
  w.begin_object().key("generated_unix").integer(r.generated_unix).key("feed_sha256").string(r.feed_sha256);
  w.key("rows").begin_array();
  for (const auto& row : r.rows) {
    w.begin_object().key("package").string(row.package).key("version").string(row.version);
    w.key("origin").string(row.origin).key("advisories");
    write_strings(w, row.advisories);
    w.key("severity").string(row.severity).key("fixed_in");
    write_strings(w, row.fixed_in);
    w.key("downloads_30d").integer(row.downloads_30d).key("blocked").boolean(row.blocked).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

Result<Lease> parse_lease(std::string_view body) {
  return decode_document<Lease>(body, [](json::Value v, Lease& l) {
    return json::Record("Lease")
        .required("holder", l.holder)
        .required("term", l.term)
        .optional("generation", l.generation)
        .required("expires-at", l.expires_at)
        .decode(v);
  });
}

// Both keys are optional, so an empty object reads as a segment of resolution 0 without buckets. A
// body that is not JSON still fails.
Result<Segment> parse_segment(std::string_view body) {
  return decode_document<Segment>(body, [](json::Value v, Segment& s) {
    return json::Record("Segment")
        .optional("resolution_secs", s.resolution_secs)
        .optional("buckets", s.buckets)
        .decode(v);
  });
}

Result<DaySummary> parse_day_summary(std::string_view body) {
  return decode_document<DaySummary>(body, [](json::Value v, DaySummary& s) {
    return json::Record("DaySummary").required("total", s.total).required("top", s.top).decode(v);
  });
}

Result<StoredQuarantined> parse_stored_quarantined(std::string_view body) {
  auto r = decode_document<StoredQuarantined>(body, [](json::Value v, StoredQuarantined& q) {
    return json::Record("StoredQuarantined")
        .required("quarantined", q.quarantined)
        .required("marlith-epoch", q.marlith_epoch)
        .decode(v);
  });
  // Wrapping the result of decode_document puts the context on both kinds of failure, malformed
  // JSON and a missing or mistyped key.
  if (!r) return fail(std::move(r.error()).context("parsing quarantined set"));
  return r;
}

Result<Report> parse_advisory_report(std::string_view body) {
  return decode_document<Report>(body, [](json::Value v, Report& r) {
    // Handed to Record below in place of a plain field, to decode the list row by row; it holds
    // `r` by reference and is used only within this call.
    auto rows = [&r](json::Value list) -> Result<void> {
      if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
      r.rows.clear();
      r.rows.reserve(list.size());
      for (json::Value e : list.elements()) {
        ReportRow row;
        // The first bad row ends the reading with its error; rows already collected are dropped
        // with the report in decode_document.
        if (auto ok = read_report_row(e, row); !ok) return ok;
        r.rows.push_back(std::move(row));
      }
      return {};
    };
    return json::Record("Report")
        .required("generated_unix", r.generated_unix)
        .required("feed_sha256", r.feed_sha256)
        .required("rows", rows)
        .decode(v);
  });
}

DaySummary summarize_day(const CounterCounts& counts) {
  DaySummary out;
  // The names are views of the keys in `counts`, which is not changed while they are in use; only
  // the names that are kept get copied.
  std::vector<std::pair<std::string_view, std::uint64_t>> ranked;
  ranked.reserve(counts.size());
  for (const auto& [name, count] : counts) {
    add_count(out.total, count);
    ranked.emplace_back(name, count);
  }
  // With 3 projects `keep` is 3, so the middle iterator below never passes the end; with none it
  // is 0 and `top` stays empty.
  const std::size_t keep = std::min(kDaySummaryTop, ranked.size());
  // Only the first `keep` places are put in order, the rest is left unsorted. Names are unique, so
  // the tie-break makes the choice the same on every run: from a=5, b=9, c=5 with two places, b
  // and a are kept.
  std::partial_sort(
      ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
      [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  // The map sorts by name again, so the rank decides only which projects get in.
  for (std::size_t i = 0; i < keep; ++i) out.top.emplace(std::string(ranked[i].first), ranked[i].second);
  return out;
}

}  // namespace marlith
