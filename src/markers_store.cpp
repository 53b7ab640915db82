// markers_store.cpp: marker writes and the worker wake-up.
#include "markers_store.hpp"

#include <cassert>
#include <utility>

namespace marlith {

namespace asio = boost::asio;

asio::awaitable<Result<void>> put_marker(storage::Storage& storage, const ValidatedProjectName& pkg,
                                         std::string_view id, MarkerKind kind) {
  // A kind other than Intent takes the commit key, so a new MarkerKind value would need its own
  // branch here.
  const std::string key = kind == MarkerKind::Intent ? intent_marker_key(pkg, id) : commit_marker_key(pkg, id);
  storage::Bytes empty;
  co_return co_await storage.put_bytes(key, std::move(empty), std::nullopt);
}

asio::awaitable<Result<void>> write_commit_marker(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                  std::string_view id) {
  co_return co_await put_marker(storage, pkg, id, MarkerKind::Commit);
}

asio::awaitable<Result<IntentMarker>> open_intent_marker(storage::Storage& storage, const ValidatedProjectName& pkg) {
  // The id lives in this coroutine's frame, because put_marker takes only a view of it and reads
  // it after this coroutine has suspended.
  IntentMarker intent{new_unique_id()};
  auto written = co_await put_marker(storage, pkg, intent.id, MarkerKind::Intent);
  if (!written) co_return fail(std::move(written.error()));
  co_return intent;
}

asio::awaitable<Result<void>> mark_dirty(storage::Storage& storage, const ValidatedProjectName& pkg) {
  const std::string id = new_unique_id();
  // Nothing keeps this id after the write, so no intent will ever share it and the commit stays a
  // lone one.
  co_return co_await write_commit_marker(storage, pkg, id);
}

// The intent is taken by value, so the frame owns the id for as long as the commit write runs. An
// intent "a1" yields the commit marker of "a1"; an empty optional goes through mark_dirty and gets
// a fresh id.
asio::awaitable<Result<void>> finish_marked_change(std::optional<IntentMarker> intent, platform::Notify& worker_wake,
                                                   storage::Storage& storage, const ValidatedProjectName& pkg) {
  Result<void> written;
  if (intent) {
    assert(!intent->id.empty() && "an open intent always carries its id");
    written = co_await write_commit_marker(storage, pkg, intent->id);
  } else {
    written = co_await mark_dirty(storage, pkg);
  }
  if (!written) co_return written;
  worker_wake.notify_one();
  co_return Result<void>{};
}

}  // namespace marlith
