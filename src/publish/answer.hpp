// answer.hpp: what the administrative publishing routes answer: a status and, for a
// refusal, a plain-text message.
#pragma once

#include <optional>
#include <string>

#include "platform/http_server/message.hpp"
#include "publish/replication.hpp"

namespace marlith {

struct AdminAnswer {
  unsigned status = 200;
  std::optional<std::string> text;  // none: an empty body without a content type

  static AdminAnswer ok(unsigned status = 200) { return {status, std::nullopt}; }
  static AdminAnswer refuse(unsigned status, std::string text) { return {status, std::move(text)}; }
  bool operator==(const AdminAnswer&) const = default;
};

inline AdminAnswer admin_answer(PublishReply reply) { return AdminAnswer::refuse(reply.status, std::move(reply.text)); }

// A text goes out as "text/plain; charset=utf-8".
platform::http::Response admin_response(AdminAnswer answer);

}  // namespace marlith
