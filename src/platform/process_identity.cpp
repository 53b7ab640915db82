// process_identity.cpp: the host key from the boot id and the pid namespace, and the
// liveness test of a process by its id and start time.
#include "platform/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/crypto.hpp"

namespace marlith::platform {

namespace {

constexpr std::size_t kHostKeyDigits = 16;
// /proc start times count clock ticks from a boot time given in whole seconds.
constexpr std::int64_t kStartSlackNs = 2'000'000'000;

std::string read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

std::string compute_host_key() {
  const std::string boot = read_first_line("/proc/sys/kernel/random/boot_id");
  char ns[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  if (boot.empty() || n <= 0 || static_cast<std::size_t>(n) >= sizeof ns) return {};
  const std::string text = boot + "/" + std::string(ns, static_cast<std::size_t>(n));
  const crypto::Sha256Digest digest = crypto::sha256(text);
  return crypto::hex_lower(std::span<const std::uint8_t>(digest.data(), kHostKeyDigits / 2));
}

// The boot time in Unix seconds ("btime" of /proc/stat).
std::optional<std::int64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      std::int64_t t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Unix nanoseconds at which process `pid` started, when /proc tells.
std::optional<std::int64_t> start_time_ns(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name come the state (field 3) ... starttime (field 22).
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::int64_t ticks = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto boot = boot_time();
  if (hz <= 0 || !boot) return std::nullopt;
  return *boot * 1'000'000'000 + ticks / hz * 1'000'000'000 + (ticks % hz) * 1'000'000'000 / hz;
}

}  // namespace

const std::string& host_key() {
  static const std::string key = compute_host_key();
  return key;
}

bool process_gone(std::uint32_t pid, std::int64_t alive_at_unix_ns) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  const auto started = start_time_ns(pid);
  return started && *started > alive_at_unix_ns + kStartSlackNs;
}

std::string host_tag() {
  const std::string& key = host_key();
  return key.empty() ? std::string() : "h" + key;
}

std::optional<std::string_view> parse_host_tag(std::string_view tag) {
  if (tag.size() != 1 + kHostKeyDigits || tag[0] != 'h') return std::nullopt;
  for (char c : tag.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return tag.substr(1);
}

bool writer_gone(const WriterIdentity& writer) {
  const std::string& key = host_key();
  if (key.empty() || writer.host != key) return false;
  return process_gone(writer.pid, writer.unix_ns);
}

}  // namespace marlith::platform
