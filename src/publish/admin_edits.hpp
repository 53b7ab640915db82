// admin_edits.hpp: the administrative publishing routes: yank and un-yank, upload-time
// repair, project status, and file deletion. Each checks the admin gate first and
// answers a status with a plain-text message, or no body on success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "advisories/quarantine.hpp"
#include "app/auth.hpp"
#include "app/download_memos.hpp"
#include "app/presence_memory.hpp"
#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "publish/answer.hpp"
#include "app/route_handlers.hpp"
#include "model/status.hpp"
#include "model/yanked.hpp"
#include "publish/services.hpp"
#include "worker/services.hpp"

namespace marlith {

inline constexpr std::size_t kYankReasonMaxBytes = 65536;
inline constexpr std::size_t kRepairBodyMaxBytes = 4096;
inline constexpr std::size_t kStatusBodyMaxBytes = 65536;

// The body of an upload-time repair: {"sha256": ..., "upload-time": ...} in any order,
// or the two strings as an array. Refusals are the JSON reader's, with positions.
struct Repair {
  std::string sha256;
  std::string upload_time;
  bool operator==(const Repair&) const = default;
};
[[nodiscard]] Result<Repair> parse_repair(std::string_view body);

// A repair's time as stored: the instant in UTC, seconds, nine-digit fraction trimmed of
// trailing zeros (none when zero), "Z". Refusals: 400 "upload-time must be RFC 3339: {}",
// 500 "format upload time: {}" for a UTC year outside 0000 to 9999.
std::expected<std::string, AdminAnswer> repaired_upload_time(std::string_view text);

// What the administrative routes read of their node.
struct AdminEditServices {
  std::shared_ptr<const AccessGates> gates;
  PublishServices publish;
  // A deletion rebuilds the project's views at once.
  worker::WorkerServices worker;
  advisories::QuarantineServices quarantine;
  // The node's memories a deletion evicts the file from; none: nothing to evict.
  std::shared_ptr<DownloadMemos> download_memos;
  std::shared_ptr<PresenceMemory> proxy_presence;
};

// Route handlers. The request's path parameters are `package` and `filename`; yank and
// repair read the body, the others never do.
boost::asio::awaitable<http::Response> handle_yank(std::shared_ptr<const AdminEditServices> state,
                                                   http::Request& request);
boost::asio::awaitable<http::Response> handle_unyank(std::shared_ptr<const AdminEditServices> state,
                                                     http::Request& request);
boost::asio::awaitable<http::Response> handle_repair_upload_time(std::shared_ptr<const AdminEditServices> state,
                                                                 http::Request& request);
boost::asio::awaitable<http::Response> handle_set_project_status(std::shared_ptr<const AdminEditServices> state,
                                                                 http::Request& request);
boost::asio::awaitable<http::Response> handle_clear_project_status(std::shared_ptr<const AdminEditServices> state,
                                                                   http::Request& request);
boost::asio::awaitable<http::Response> handle_delete_file(std::shared_ptr<const AdminEditServices> state,
                                                          http::Request& request);

// Yank and un-yank after the body: the gate, the names (404 "No such file"), then the
// sidecar update on the write selection.
boost::asio::awaitable<AdminAnswer> handle_yank_body(Yanked value, std::shared_ptr<const AdminEditServices> state,
                                                     const http::Headers& headers, std::string package,
                                                     std::string filename);

// The whole status change for the project named in the path (normalised here;
// 404 "no such package" when invalid). With one bucket "active" deletes the document
// and any other status puts the plain document; with several the revisioned document
// is updated by compare-and-swap and owed to every other bucket, whatever the project's
// origin. The project moves into or out of the quarantine set; 503 when that fails
// after the status was stored.
boost::asio::awaitable<AdminAnswer> write_project_status(std::shared_ptr<const AdminEditServices> state,
                                                         std::string package, ProjectStatusDoc doc);

// The routes above by (method, path).
void add_admin_handlers(RouteHandlers& handlers, std::shared_ptr<const AdminEditServices> state);

}  // namespace marlith
