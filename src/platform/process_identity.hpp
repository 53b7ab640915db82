// process_identity.hpp: which process on which host wrote a record, and whether that
// process is gone, so a restarted node need not wait out what its own dead process left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlith::platform {

// 16 lower-case hexadecimal digits naming the process-id space this process lives in:
// the first half of the SHA-256 of the kernel's boot id, "/" and the link text of
// /proc/self/ns/pid. Two processes give the same key only when their process ids mean
// the same processes. Empty when either cannot be read: nothing is then known dead.
const std::string& host_key();

// True only when the process `pid` of this host, alive at `alive_at_unix_ns`, is
// certainly gone: no process has that id now, or the one that has it started more than
// two seconds after that moment (the id was reused). Unknown answers false.
bool process_gone(std::uint32_t pid, std::int64_t alive_at_unix_ns);

// A writer's identity as records carry it: "{pid}-{unix ns}-h{host key}".
struct WriterIdentity {
  std::uint32_t pid = 0;
  std::int64_t unix_ns = 0;
  std::string host;
  bool operator==(const WriterIdentity&) const = default;
};

// "h{host key}": the field a record's writer identity ends with. Empty without a host key.
std::string host_tag();
// The host tag's value when `tag` is one ("h" and 16 lower-case hex digits).
std::optional<std::string_view> parse_host_tag(std::string_view tag);

// True when `writer` names a process of this host that is gone (`process_gone`).
bool writer_gone(const WriterIdentity& writer);

}  // namespace marlith::platform
