// error.cpp: error chains and the "Error: ... Caused by:" report.
#include "platform/error.hpp"

namespace marlith::platform {

// Keeps an error as a list of messages, outermost first: the constructor stores one, context()
// puts another in front, and the kind and code stay as they were. to_string() joins the list with
// ": ", while report() lays it out over several lines with the help of append_indented().
Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

// The views point into chain_, so they hold only while this error lives unchanged.
std::vector<std::string_view> Error::causes() const { return {chain_.begin() + 1, chain_.end()}; }

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `text`, continuing every further line after `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (!first) out += indent;
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
    first = false;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, chain_.front(), "");
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
      out += "\n    ";
      append_indented(out, chain_[1], "    ");
    } else {
      for (std::size_t i = 1; i < chain_.size(); ++i) {
        // The number takes five columns and ": " two more, so the seven-space indent puts further
        // lines under the text. Numbering starts at 0 with chain_[1].
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace marlith::platform
