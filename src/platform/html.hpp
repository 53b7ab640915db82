// html.hpp: escaping text for HTML pages; one engine, three escapings.
#pragma once

#include <string>
#include <string_view>

namespace marlith::platform::html {

// Text between tags: & < > as entities.
void append_text(std::string& out, std::string_view text);

// A value inside double quotes: & < > " as entities.
void append_attribute(std::string& out, std::string_view text);

// Text that may land in either quoting or between tags: & < > " ' as entities
// ("&#39;" for the apostrophe).
void append_any(std::string& out, std::string_view text);

}  // namespace marlith::platform::html
