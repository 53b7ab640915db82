// route_handlers.hpp: the handlers each subsystem adds to the route table, by
// (method, path pattern) of a table row.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "platform/http_server/router.hpp"

namespace marlith {

using RouteHandlers = std::map<std::pair<std::string, std::string>, platform::http::Handler, std::less<>>;

}  // namespace marlith
