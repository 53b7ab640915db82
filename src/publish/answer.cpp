// answer.cpp: administrative answers as HTTP responses.
#include "publish/answer.hpp"

namespace marlith {

platform::http::Response admin_response(AdminAnswer answer) {
  if (!answer.text) return platform::http::Response(answer.status);
  return platform::http::Response(answer.status, "text/plain; charset=utf-8", std::move(*answer.text));
}

}  // namespace marlith
