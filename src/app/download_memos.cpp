// download_memos.cpp: the two memos; every section is map work under one mutex.
#include "app/download_memos.hpp"

#include <iterator>

namespace marlith {
namespace {

constexpr std::uint64_t kEntryOverhead = 256;

std::uint64_t url_cost(std::string_view key, const std::string& url) {
  return key.size() + url.size() + kEntryOverhead;
}
std::uint64_t state_cost(std::string_view key) { return key.size() + kEntryOverhead; }

}  // namespace

DownloadMemos::DownloadMemos(std::chrono::nanoseconds presign_ttl, std::chrono::nanoseconds memo_ttl,
                             const platform::Clock& clock)
    : presign_ttl_(presign_ttl),
      memo_ttl_(memo_ttl),
      clock_(&clock),
      urls_(platform::next_thread_sip_key()),
      states_(platform::next_thread_sip_key()) {}

std::chrono::nanoseconds DownloadMemos::elapsed(std::chrono::steady_clock::time_point stored) const {
  auto now = clock_->now_steady();
  // An instant after now counts as just stored, never as expired.
  if (now < stored) return std::chrono::nanoseconds::zero();
  return now - stored;
}

std::shared_ptr<const std::string> DownloadMemos::presign_get(std::string_view key, std::uint64_t generation) {
  std::lock_guard lock(urls_.mutex);
  urls_.adopt(generation);
  auto it = urls_.entries.find(key);
  if (it == urls_.entries.end()) return nullptr;
  if (elapsed(it->second.stored) >= presign_ttl_) return nullptr;
  return it->second.url;
}

void DownloadMemos::presign_put(std::string_view key, std::shared_ptr<const std::string> url,
                                std::uint64_t generation) {
  if (!url) return;
  std::lock_guard lock(urls_.mutex);
  urls_.adopt(generation);
  auto now = clock_->now_steady();
  auto it = urls_.entries.find(key);
  if (it != urls_.entries.end()) {
    urls_.bytes -= url_cost(key, *it->second.url);
    urls_.bytes += url_cost(key, *url);
    it->second = UrlEntry{std::move(url), now};
  } else {
    urls_.bytes += url_cost(key, *url);
    urls_.entries.emplace(std::string(key), UrlEntry{std::move(url), now});
  }
  if (urls_.entries.size() <= kMaxEntries && urls_.bytes <= kPresignMaxBytes) return;
  for (auto e = urls_.entries.begin(); e != urls_.entries.end();) {
    if (elapsed(e->second.stored) >= presign_ttl_) {
      urls_.bytes -= url_cost(e->first, *e->second.url);
      e = urls_.entries.erase(e);
    } else {
      ++e;
    }
  }
  if (urls_.entries.size() > kMaxEntries || urls_.bytes > kPresignMaxBytes) {
    urls_.entries.clear();
    urls_.bytes = 0;
  }
}

std::optional<FileState> DownloadMemos::file_state_get(std::string_view key, std::uint64_t generation,
                                                       std::optional<std::chrono::nanoseconds> max_age) {
  std::lock_guard lock(states_.mutex);
  if (generation != states_.generation) {
    states_.adopt(generation);
    return std::nullopt;
  }
  auto it = states_.entries.find(key);
  if (it == states_.entries.end()) return std::nullopt;
  const auto age = elapsed(it->second.stored);
  if (age >= memo_ttl_ || (max_age && age >= *max_age)) return std::nullopt;
  return it->second.state;
}

void DownloadMemos::file_state_put(std::string_view key, FileState state, std::uint64_t generation) {
  std::lock_guard lock(states_.mutex);
  states_.adopt(generation);
  auto now = clock_->now_steady();
  auto it = states_.entries.find(key);
  if (it != states_.entries.end()) {
    it->second = StateEntry{state, now};
  } else {
    states_.bytes += state_cost(key);
    states_.entries.emplace(std::string(key), StateEntry{state, now});
  }
  if (states_.entries.size() <= kMaxEntries && states_.bytes <= kMemoMaxBytes) return;
  for (auto e = states_.entries.begin(); e != states_.entries.end();) {
    if (elapsed(e->second.stored) >= memo_ttl_) {
      states_.bytes -= state_cost(e->first);
      e = states_.entries.erase(e);
    } else {
      ++e;
    }
  }
  if (states_.entries.size() > kMaxEntries || states_.bytes > kMemoMaxBytes) {
    states_.entries.clear();
    states_.bytes = 0;
  }
}

void DownloadMemos::evict(std::string_view key) {
  {
    std::lock_guard lock(urls_.mutex);
    if (auto it = urls_.entries.find(key); it != urls_.entries.end()) {
      urls_.bytes -= url_cost(key, *it->second.url);
      urls_.entries.erase(it);
    }
  }
  std::lock_guard lock(states_.mutex);
  if (auto it = states_.entries.find(key); it != states_.entries.end()) {
    states_.bytes -= state_cost(key);
    states_.entries.erase(it);
  }
}

std::uint64_t DownloadMemos::presign_bytes() const {
  std::lock_guard lock(urls_.mutex);
  return urls_.bytes;
}
std::size_t DownloadMemos::presign_entries() const {
  std::lock_guard lock(urls_.mutex);
  return urls_.entries.size();
}
std::uint64_t DownloadMemos::memo_bytes() const {
  std::lock_guard lock(states_.mutex);
  return states_.bytes;
}
std::size_t DownloadMemos::memo_entries() const {
  std::lock_guard lock(states_.mutex);
  return states_.entries.size();
}

}  // namespace marlith
