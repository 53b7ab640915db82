// basic_auth.cpp: Authorization header values for HTTP Basic credentials.
#include "support/basic_auth.hpp"

#include "platform/base64.hpp"

namespace marlith::testing {

std::string basic_auth(std::string_view user_colon_pass) {
  return "Basic " + platform::base64::encode(user_colon_pass);
}

std::string basic_auth(std::string_view user, std::string_view pass) {
  return basic_auth(std::string(user) + ":" + std::string(pass));
}

}  // namespace marlith::testing
