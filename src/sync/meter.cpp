// meter.cpp: the progress line of a sync run and the summary line built by the same
// formatter; on a terminal the line is redrawn in place once a second.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "sync/sync.hpp"

namespace marlith::sync {
namespace asio = boost::asio;

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 1234567 that is at index 1 (six left) and index 4 (three left), giving 1,234,567;
    // the test on i keeps 123 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_byte_count(double bytes) {
  static constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000.0) return fmt::format("{} B", static_cast<std::uint64_t>(bytes));
  double value = bytes / 1000.0;
  std::size_t unit = 0;
  // Units are decimal: 1234567 becomes 1234.567 kB, then 1.234567 MB, shown as "1.2 MB". The
  // second condition stops at the last unit, so larger values stay in PB instead of indexing past
  // the table.
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Shows at most two units and drops the rest: 59 gives "59s", 125 gives "2m05s", 3725 gives
// "1h02m". Hours do not roll over into days, so 90000 gives "25h00m".
std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, (seconds / 60) % 60);
}

std::string format_transfer_progress(const SyncProgress& p, bool summary, std::chrono::steady_clock::time_point now) {
  // Each counter is read once and reused, so a line cannot show two values for the same counter.
  // The workers keep counting meanwhile, so different counters may come from slightly different
  // moments.
  const auto done = p.packages_done.load(), total = p.packages_total.load(), planned_pkgs = p.packages_planned.load();
  const auto files = p.files_copied.load(), bytes = p.bytes_copied.load(), bytes_planned = p.bytes_planned.load();
  const auto present = p.files_present.load(), legacy = p.legacy_skipped.load(), errors = p.errors.load();
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - p.started).count());
  // Zero elapsed time gives a rate of zero instead of a division by zero.
  const double rate = elapsed > 0 ? std::floor(static_cast<double>(bytes) / elapsed) : 0.0;
  const auto elapsed_text = format_duration(static_cast<std::uint64_t>(elapsed));
  if (summary) {
    std::string legacy_part = legacy > 0 ? fmt::format(" · {} non-PEP-440 skipped", group_digits(legacy)) : "";
    return fmt::format("sync done: {}/{} pkgs · {} files · {} in {} (avg {}/s) · {} already present{} · {} errors",
                       done, total, group_digits(files), format_byte_count(static_cast<double>(bytes)), elapsed_text,
                       format_byte_count(rate), group_digits(present), legacy_part, errors);
  }
  // A package can end before plan_copies counts it, for instance on an unchanged listing; taking
  // the larger count lets such packages weigh in as needing no bytes.
  const auto planned = std::max(planned_pkgs, done);
  double estimate = 0;
  // Scales the bytes planned so far up to all packages: 500 MB planned over 20 of 100 packages
  // gives 2.5 GB. The estimate never falls below what is already copied, so the percentage stays
  // at or under 100.
  if (planned > 0)
    estimate = std::max(static_cast<double>(bytes),
                        static_cast<double>(total) * static_cast<double>(bytes_planned) / static_cast<double>(planned));
  std::string bytes_part = format_byte_count(static_cast<double>(bytes));
  if (planned > 0 && estimate > 0) {
    bytes_part = fmt::format("{} of ~{} ({:.0f}%)", bytes_part, format_byte_count(estimate),
                             100.0 * static_cast<double>(bytes) / estimate);
  }
  std::string left;
  // The rate is rounded down, so below one byte per second it is zero and no time left is shown.
  if (planned > 0 && rate > 0) {
    const double secs = std::max(0.0, (estimate - static_cast<double>(bytes)) / rate);
    left = fmt::format(" · ~{} left", format_duration(static_cast<std::uint64_t>(secs)));
  }
  return fmt::format("sync {}/{} pkgs · {} files · {} · {}/s · {} elapsed{} · {} err", done, total, group_digits(files),
                     bytes_part, format_byte_count(rate), elapsed_text, left, errors);
}

// To end it, set stopped before cancelling the timer: the flag is what ends the loop, and a cancel
// alone only brings the next line early.
asio::awaitable<void> run_sync_progress(std::shared_ptr<SyncProgress> progress,
                                        std::shared_ptr<asio::steady_timer> stop,
                                        std::shared_ptr<std::atomic<bool>> stopped) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto interval = terminal ? std::chrono::seconds(1) : std::chrono::seconds(30);
  if (terminal)
    platform::log::set_status_line(format_transfer_progress(*progress, false, std::chrono::steady_clock::now()));
  while (!stopped->load()) {
    stop->expires_after(interval);
    boost::system::error_code ec;
    // The error is redirected so that a cancelled wait resumes here instead of throwing.
    co_await stop->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped->load()) break;
    auto line = format_transfer_progress(*progress, false, std::chrono::steady_clock::now());
    if (terminal) platform::log::set_status_line(std::move(line));
    else std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (terminal) platform::log::set_status_line("");
}

}  // namespace marlith::sync
