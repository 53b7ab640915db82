// inventory.cpp: codec of the inventory document.
#include "model/inventory.hpp"

#include "platform/json.hpp"

namespace marlith {

namespace json = platform::json;

// The key names must stay the same as those parse_inventory requires: renaming one here alone
// would make the reader refuse every new document.
std::string encode_inventory(const Inventory& inv) {
  json::Writer w;
  w.begin_object()
      .key("projects")
      .integer(inv.projects)
      .key("releases")
      .integer(inv.releases)
      .key("files")
      .integer(inv.files)
      .key("bytes")
      .integer(inv.bytes)
      .end_object();
  return std::move(w).take();
}

Result<Inventory> parse_inventory(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  Inventory out;
  // The totals are decoded into a local that is returned only after the whole record succeeded, so
  // a caller gets four totals or an error, not a partly filled inventory.
  auto r = json::Record("Inventory")
               .required("projects", out.projects)
               .required("releases", out.releases)
               .required("files", out.files)
               .required("bytes", out.bytes)
               .decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace marlith
