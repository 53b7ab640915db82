// answer.cpp: administrative answers as HTTP responses.
#include "publish/answer.hpp"

#include <string>

#include "app/responses.hpp"

namespace marlith {

platform::http::Response admin_response(AdminAnswer answer) {
  platform::http::Response out =
      answer.text ? platform::http::Response(answer.status, "text/plain; charset=utf-8", std::move(*answer.text))
                  : platform::http::Response(answer.status);
  // Every 503 here is a store or a race that may well pass on a second try.
  if (out.status == 503) out.headers.add("retry-after", std::to_string(kStoreRetryAfterSecs));
  return out;
}

}  // namespace marlith
