// basic_auth.hpp: Authorization header values for HTTP Basic credentials.
#pragma once

#include <string>
#include <string_view>

namespace marlith::testing {

// "Basic " and the base64 of `user_colon_pass` as it stands, malformed or not.
std::string basic_auth(std::string_view user_colon_pass);
// "Basic " and the base64 of "user:pass".
std::string basic_auth(std::string_view user, std::string_view pass);

}  // namespace marlith::testing
