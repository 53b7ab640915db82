// file_body.hpp: a request body read from a byte range of a file, a piece at a time
// on the blocking pool, so a large upload is never held in memory.
#pragma once

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::platform::http_client_detail {

// Opens the file and checks the range against its size (beyond it: InvalidInput).
// A file that ends before the range does fails the read (Io).
Result<BodySource> open_file_source(const FileRange& range);

}  // namespace marlith::platform::http_client_detail
