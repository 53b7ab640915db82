// repl_markers.cpp: scanning "_repl/" for repair notes.
#include "maintenance/repl_markers.hpp"

#include <optional>
#include <string>

namespace marlith::maintenance {

// Tells repair notes apart from other keys under "_repl/" and pages through that prefix until it
// meets one. The check works on the key text alone: "_repl/a/_backfill!7" has no second slash
// after the prefix and is refused, while "_repl/a/p/f!7" passes.
bool is_repair_note_key(std::string_view key) {
  constexpr std::string_view prefix = "_repl/";
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  auto dest_end = rest.find('/');
  if (dest_end == std::string_view::npos || dest_end == 0) return false;
  rest.remove_prefix(dest_end + 1);
  auto pkg_end = rest.find('/');
  if (pkg_end == std::string_view::npos || pkg_end == 0) return false;
  rest.remove_prefix(pkg_end + 1);
  auto bang = rest.rfind('!');
  return bang != std::string_view::npos && bang > 0 && bang + 1 < rest.size();
}

boost::asio::awaitable<Result<bool>> has_repair_notes(storage::Storage& storage) {
  constexpr std::size_t page_size = 1000;
  std::optional<std::string> after;
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = co_await storage.list_page("_repl/", start, page_size);
    if (!page) co_return fail(std::move(page.error()));
    for (const auto& entry : *page)
      if (is_repair_note_key(entry.key)) co_return true;
    // A page below 1000 keys is the last, so exactly 1000 keys cost a second, empty page; back()
    // is reached only on a full one.
    if (page->size() < page_size) co_return false;
    after = page->back().key;
  }
}

}  // namespace marlith::maintenance
