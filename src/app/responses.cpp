// responses.cpp: the shared answers; every builder goes through one assembly check.
#include "app/responses.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/log.hpp"

namespace marlith {
namespace {

// Builds the shared JSON and not-found answers. JSON answers pass through assemble_response, which
// checks each header, and then response_or_not_found, which turns a failed check into a 404. Both
// kinds of 404 end in read_miss and look the same to the client; only the log level and fields
// tell an ordinary miss from an answer that could not be built.
constexpr std::string_view app_target = "marlith::app";

// A text as a quoted literal: '"' and '\' escaped, control characters named
// or as \u{..}, so the log shows exactly which text was passed.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) out.append(fmt::format("\\u{{{:x}}}", c));
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

http::Response read_miss(platform::log::Level level, MissSubject subject, std::string error_text) {
  // With the level switched off the answer is the same and no fields are built.
  if (!platform::log::enabled(level, app_target)) return http::Response(404);
  std::vector<platform::log::Field> fields;
  if (!subject.name.empty()) fields.push_back({"name", subject.name});
  if (!subject.key.empty()) fields.push_back({"key", subject.key});
  fields.push_back({"error", std::move(error_text)});
  platform::log::event(level, app_target, "read miss", fields);
  return http::Response(404);
}

}  // namespace

Result<http::Response> assemble_response(unsigned status, std::initializer_list<HeaderField> headers, http::Body body) {
  http::Response response(status);
  for (const HeaderField& h : headers) {
    // The name is checked first because the message for a bad value prints it unquoted. A bad name
    // is quoted, so its control characters cannot break the log line.
    if (!http::Headers::valid_name(h.name))
      return fail(ErrorKind::InvalidInput, "invalid HTTP header name {}", quoted(h.name));
    if (!http::Headers::valid_value(h.value))
      return fail(ErrorKind::InvalidInput, "invalid HTTP header value for `{}`", h.name);
    response.headers.add(h.name, h.value);
  }
  // Reached only when every header has passed; an earlier return drops the half-built response.
  response.body = std::move(body);
  return response;
}

http::Response response_or_not_found(Result<http::Response> assembled) {
  // The status and body meant for the failed answer are lost here: the client sees an empty 404,
  // and the reason goes to the log.
  if (!assembled) return unservable_response(assembled.error());
  return std::move(*assembled);
}

http::Response json_no_store_response(unsigned status, std::string body) {
  return response_or_not_found(assemble_response(
      status, {{"content-type", "application/json"}, {"cache-control", "no-store"}}, std::move(body)));
}

http::Response json_no_cache_response(unsigned status, std::string_view body) {
  return response_or_not_found(
      assemble_response(status, {{"content-type", "application/json"}, {"cache-control", "no-cache"}}, body));
}

http::Response not_found_response(std::string_view reason, MissSubject subject) {
  return read_miss(platform::log::Level::Debug, subject, quoted(reason));
}

http::Response not_found_response(const Error& reason, MissSubject subject) {
  return read_miss(platform::log::Level::Debug, subject, reason.to_string());
}

http::Response unservable_response(const Error& reason) {
  // The empty subject leaves `error` as the only field of the event.
  return read_miss(platform::log::Level::Warn, {}, reason.to_string());
}

}  // namespace marlith
