// shared_body.hpp: a response body that is a view of bytes many responses share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/message.hpp"

namespace marlith::platform::http {

// The bytes go out straight from `bytes`, which the body keeps alive until it
// is sent: a cached page costs no copy per answer. On the wire it is the same
// as a body of owned bytes (its length is known).
StreamedBody shared_body(std::shared_ptr<const std::string> bytes);

// Shared bytes for a body sent many times. A large one also gets a sealed
// in-memory file with the same bytes, which HTTP/1.1 sends with sendfile:
// the kernel refers to its pages instead of copying the body per answer.
// Without that file (small bytes, or no memfd) it is plain shared bytes.
std::shared_ptr<const std::string> sealed_bytes(std::string bytes);

// The bytes of a body that shared_body() made, while none of it has been
// taken: a connection may then send them by reference instead of calling
// next(). They live as long as the body.
std::optional<std::string_view> shared_bytes_of(const BodyStream& body);

}  // namespace marlith::platform::http
