// repl_markers.hpp: what the topology migration needs of replication notes, until the
// replication subsystem keeps its own: a repair note's key form and a scan for one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "storage/storage.hpp"

namespace marlith::maintenance {

// "_repl/{dest}/{pkg}/{file}!{id}" with every part non-empty; a backfill sentinel
// ("_repl/{dest}/_backfill!{id}") is not a repair note.
bool is_repair_note_key(std::string_view key);

// True as soon as a page of "_repl/" (1000 keys a page) holds a repair note.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_repair_notes(storage::Storage& storage);

}  // namespace marlith::maintenance
