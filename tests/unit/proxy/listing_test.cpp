/*
 * Checks the page rendered from an upstream listing against the page that the ordinary project
 * renderers give for the rows expected to survive. Both the JSON and the HTML form are compared as
 * whole texts, so a wrong order, a leftover file or a lost status shows up. The filter is a
 * predicate handed to the renderer, here built from storage keys and one fixed name.
 */
#include "proxy/listing.hpp"

#include <gtest/gtest.h>

#include "simple/render.hpp"
#include "simple/simple_api.hpp"

namespace marlith::proxy {
namespace {

// The page leaves out files with a marker beside them, files the gate blocks and files
// without a digest, in upstream order; a quarantined project lists none.
TEST(ListingPage, LeavesOutHiddenBlockedAndUndigestedFiles) {
  auto file = [](std::string name, bool digest) {
    SimpleFile f;
    f.filename = std::move(name);
    if (digest) f.hashes["sha256"] = std::string(64, 'a');
    return f;
  };
  const std::vector<SimpleFile> files = {file("demo-1.0.tar.gz", true), file("demo-2.0.tar.gz", true),
                                         file("demo-3.0.tar.gz", true), file("demo-4.0.tar.gz", false)};
  // One key is a marker and the other an ordinary sidecar. The tombstone hides 2.0, while the
  // .meta.json beside 1.0 must not hide it.
  std::vector<storage::ListEntry> listed(2);
  listed[0].key = "packages/demo/demo-2.0.tar.gz.tombstone";
  listed[1].key = "packages/demo/demo-1.0.tar.gz.meta.json";
  const auto stored = stored_names_from(listed, "packages/demo/");
  // Joins two reasons to hide a file: a marker among the stored names, and a block, played here by
  // the fixed name 3.0. With 4.0 lacking a digest, 1.0 is the one file left.
  const std::function<bool(const SimpleFile&)> hidden = [&](const SimpleFile& f) {
    return is_hidden_file_name(f.filename, stored) || f.filename == "demo-3.0.tar.gz";
  };
  struct Case {
    ProjectStatusDoc status;
    std::vector<std::string> shown;
  };
  // An archived project still lists its files. A quarantined one lists none, even though the
  // predicate would let 1.0 through.
  const Case cases[] = {
      {ProjectStatusDoc{}, {"demo-1.0.tar.gz"}},
      {ProjectStatusDoc{ProjectStatus::Archived, std::nullopt}, {"demo-1.0.tar.gz"}},
      {ProjectStatusDoc{ProjectStatus::Quarantined, "malware"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<FileRow> rows;
    for (const auto& n : c.shown) {
      FileRow r;
      r.filename = n;
      r.sha256 = std::string(64, 'a');
      rows.push_back(r);
    }
    EXPECT_EQ(render_listing_page("demo", files, c.status, hidden, true), render_project_json("demo", rows, c.status));
    EXPECT_EQ(render_listing_page("demo", files, c.status, hidden, false), render_project_html("demo", rows, c.status));
  }
  // Without a predicate only the undigested file goes.
  std::vector<FileRow> all;
  for (const auto& f : files) {
    if (!f.hashes.contains("sha256")) continue;
    FileRow r;
    r.filename = f.filename;
    r.sha256 = std::string(64, 'a');
    all.push_back(r);
  }
  // An empty std::function means that nothing is hidden, so 1.0, 2.0 and 3.0 remain. It must be
  // checked before the call, since calling an empty one throws.
  EXPECT_EQ(render_listing_page("demo", files, ProjectStatusDoc{}, {}, true), render_project_json("demo", all, {}));
}

}  // namespace
}  // namespace marlith::proxy
