// yanked.cpp: the untagged yanked value.
#include "model/yanked.hpp"

namespace marlith {

namespace json = platform::json;

// The output is assigned only when the value is accepted, so a refusal leaves the caller's state
// as it was.
Result<void> read_yanked(json::Value v, Yanked& out) {
  if (v.is_bool()) {
    out = Yanked::flag(v.as_bool());
    return {};
  }
  if (v.is_string()) {
    out = Yanked::reason(std::string(v.as_string()));
    return {};
  }
  return fail(json::custom_error(v, "data did not match any variant of untagged enum Yanked"));
}

void write_yanked_field(json::Writer& w, const Yanked& yanked) {
  w.key("yanked");
  // A null reason text means the variant holds the boolean, so std::get cannot throw here.
  if (const auto* text = yanked.reason_text()) w.string(*text);
  else w.boolean(std::get<bool>(yanked.state));
}

}  // namespace marlith
