// create-token.hpp: `marlith create-token`, which asks a running server for a
// short-lived install token describing the build it is made for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/error.hpp"

namespace marlith {

// Runs `program` with `args` (looked up on PATH, empty standard input, both outputs
// captured) and answers its trimmed standard output; none when it cannot start,
// exits non-zero, prints invalid UTF-8 or prints only white space.
std::optional<std::string> run_captured(const std::string& program, const std::vector<std::string>& args);

// USER when set and valid (empty: straight to `id -un`), else LOGNAME likewise,
// else `id -un`.
std::optional<std::string> detect_user(const cli::EnvLookup& env = cli::process_env());

// The URL without user name and password. A text that is not an absolute URL (the
// scp-like "user@host:path", a plain path) comes back trimmed; so does a URL that
// cannot carry credentials. One that looks like "scheme://user:secret@..." but does
// not parse still loses its userinfo, so a secret never leaves in a bad URL.
std::string redact_url_credentials(std::string_view text);

// The mint request: {"commit","repo","role","user"} in that order, null where absent.
std::string token_request_body(std::string_view role, const std::optional<std::string>& repo,
                               const std::optional<std::string>& commit, const std::optional<std::string>& user);

// The server's answer as it may appear in a message: trimmed, cut at 1 KiB,
// control characters escaped.
std::string printable_answer(std::string_view body);

// "user:pass" split at the first colon; no colon: all user name, empty password.
std::pair<std::string, std::string> split_auth(std::string_view auth);

[[nodiscard]] boost::asio::awaitable<Result<void>> run_create_token(const CreateTokenArgs& args,
                                                                    const cli::EnvLookup& env = cli::process_env());

}  // namespace marlith
