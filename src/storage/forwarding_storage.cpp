// forwarding_storage.cpp: every call handed on through the wrapper's hook.
#include "storage/forwarding_storage.hpp"

#include <utility>

namespace marlith::storage {
namespace {

// One call's answer, kept for the caller once the hook has run it.
template <typename T>
class OnePending final : public PendingOp {
 public:
  // Building the call does not run it: an asio awaitable stays suspended until something awaits
  // it, so a hook that never calls run() drops the operation before its coroutine starts.
  explicit OnePending(asio::awaitable<Result<T>> call) : call_(std::move(call)) {}

  // Moves the awaitable out, so run() may be called once only. If the call throws, answer_ stays
  // empty and the exception passes on through the hook.
  asio::awaitable<void> run() override { answer_.emplace(co_await std::move(call_)); }
  // emplace replaces whatever is held, so a hook may run the call and then still turn its answer
  // into a failure; the last of the two wins.
  void fail_with(Error error) override { answer_.emplace(fail(std::move(error))); }
  std::size_t answers() const override { return answer_ ? 1 : 0; }
  // Null means either a success or no answer yet; answers() tells the two apart. The index is
  // ignored because there is one answer at most.
  const Error* error(std::size_t) const override { return answer_ && !*answer_ ? &answer_->error() : nullptr; }

  // Called once, after the hook returns, since it moves the answer out. A hook that neither ran
  // nor failed the call gives the caller an error naming the operation, not an empty optional read
  // as a value.
  Result<T> take(std::string_view name) {
    if (!answer_) return fail("{}: storage call not run", name);
    return std::move(*answer_);
  }

 private:
  asio::awaitable<Result<T>> call_;
  std::optional<Result<T>> answer_;
};

// A batch's answers, one per key.
template <typename T>
class BatchPending final : public PendingOp {
 public:
  // The key count is kept apart from the call because the failure paths must make one answer per
  // key without having a reply to count.
  BatchPending(asio::awaitable<std::vector<Result<T>>> call, std::size_t keys) : call_(std::move(call)), keys_(keys) {}

  // The wrapped storage's vector is kept as it came: its length is not checked against keys_, and
  // answers() reports the length actually received.
  asio::awaitable<void> run() override {
    answers_ = co_await std::move(call_);
    ran_ = true;
  }
  // One error is copied to each key: a refused batch of 3 keys answers 3 equal failures, so a
  // caller that pairs answers with keys by position still can.
  void fail_with(Error error) override {
    answers_.assign(keys_, fail(error));
    ran_ = true;
  }
  std::size_t answers() const override { return ran_ ? answers_.size() : 0; }
  // There is no bounds check: i must be below answers(), which is 0 until run or fail_with has
  // finished.
  const Error* error(std::size_t i) const override { return answers_[i] ? nullptr : &answers_[i].error(); }

  std::vector<Result<T>> take(std::string_view name) {
    // ran_ is needed because an empty vector is also the proper answer to a batch of no keys.
    if (!ran_) answers_.assign(keys_, fail("{}: storage call not run", name));
    return std::move(answers_);
  }

 private:
  asio::awaitable<std::vector<Result<T>>> call_;
  std::size_t keys_;
  std::vector<Result<T>> answers_;
  bool ran_ = false;
};

}  // namespace

asio::awaitable<void> ForwardingStorage::around(const StorageOpInfo&, PendingOp& call) { co_await call.run(); }

// `op` and the awaitable are taken by value, so they live in this coroutine's frame after the
// calling method has returned. The string views inside `op` still point at the caller's text,
// which must stay valid until the operation completes.
template <typename T>
asio::awaitable<Result<T>> ForwardingStorage::through(StorageOpInfo op, asio::awaitable<Result<T>> call) {
  OnePending<T> pending(std::move(call));
  // `pending` is a local of this frame, so the hook may use its reference only until it finishes
  // and must not store it.
  co_await around(op, pending);
  co_return pending.take(op.name);
}

template <typename T>
asio::awaitable<std::vector<Result<T>>> ForwardingStorage::through_batch(StorageOpInfo op,
                                                                         asio::awaitable<std::vector<Result<T>>> call) {
  BatchPending<T> pending(std::move(call), op.keys);
  // The hook sees a batch as one operation: it is entered once, whatever the number of keys.
  co_await around(op, pending);
  co_return pending.take(op.name);
}

namespace {

// The switch has no default label, so a compiler's switch warning can point out an enumerator
// without a name; the return after it serves values that match no case.
std::string_view head_name(HeadWant want) {
  switch (want) {
    case HeadWant::Presence: return "exists";
    case HeadWant::Size: return "size";
    case HeadWant::Etag: return "head_etag";
  }
  return "head";
}

std::string_view read_name(ReadForm form) {
  switch (form) {
    case ReadForm::Whole: return "get";
    case ReadForm::WithEtag: return "get_with_etag";
    case ReadForm::Ranged: return "get_ranged";
  }
  return "read";
}

std::string_view list_name(ListForm form) {
  switch (form) {
    case ListForm::Level: return "list";
    case ListForm::All: return "list_all";
    case ListForm::Page: return "list_page";
  }
  return "list_keys";
}

}  // namespace

// The wrapped storage's method is called here, before the hook, but only to obtain its awaitable;
// the hook decides whether that is awaited.
asio::awaitable<Result<std::optional<ObjectHead>>> ForwardingStorage::head(std::string_view key, HeadOptions options) {
  return through({.name = head_name(options.want), .klass = OpClass::Read, .key = key}, inner_->head(key, options));
}

asio::awaitable<Result<ReadAnswer>> ForwardingStorage::read(std::string_view key, ReadOptions options) {
  return through({.name = read_name(options.form), .klass = OpClass::Read, .key = key}, inner_->read(key, options));
}

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::presign(std::string_view key,
                                                                               std::chrono::nanoseconds expires_in) {
  return through({.name = "presign", .klass = OpClass::Other, .key = key}, inner_->presign(key, expires_in));
}

asio::awaitable<Result<void>> ForwardingStorage::put_bytes(std::string_view key, Bytes bytes,
                                                           std::optional<std::string_view> content_type) {
  // The size is read in a statement of its own, before the bytes are moved. Inside the call below,
  // the order in which arguments are evaluated is unspecified, so a 10-byte body could be reported
  // as 0.
  const StorageOpInfo op{.name = "put_bytes", .klass = OpClass::Write, .key = key, .body_bytes = bytes.size()};
  return through(op, inner_->put_bytes(key, std::move(bytes), content_type));
}

asio::awaitable<Result<bool>> ForwardingStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                               std::optional<std::string_view> content_type) {
  const StorageOpInfo op{.name = "put_if_absent", .klass = OpClass::Write, .key = key, .body_bytes = bytes.size()};
  return through(op, inner_->put_if_absent(key, std::move(bytes), content_type));
}

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::put_file(std::string_view key,
                                                                                std::string_view spool_path,
                                                                                FilePutOptions options) {
  // body_bytes stays 0 because the body is in a file, not in memory; OpBody::File is what tells a
  // hook that the call may take long.
  return through({.name = "put_file_if_absent", .klass = OpClass::Write, .key = key, .body = OpBody::File},
                 inner_->put_file(key, spool_path, options));
}

asio::awaitable<Result<std::vector<ListEntry>>> ForwardingStorage::list_keys(std::string_view prefix,
                                                                             ListOptions options) {
  // A whole listing may rightly take long: only one page or one level answers at once.
  const OpBody body = options.form == ListForm::All ? OpBody::Listing : OpBody::Small;
  return through({.name = list_name(options.form), .klass = OpClass::List, .key = prefix, .body = body},
                 inner_->list_keys(prefix, options));
}

asio::awaitable<Result<void>> ForwardingStorage::delete_keys(std::span<const std::string> keys) {
  // front() on an empty span is undefined, hence the check. However many keys are given, the hook
  // sees one Delete with `keys` left at 1, so a wrapper counting writes counts the whole call
  // once.
  const std::string_view first = keys.empty() ? std::string_view() : std::string_view(keys.front());
  return through({.name = "delete_keys", .klass = OpClass::Delete, .key = first}, inner_->delete_keys(keys));
}

// The capability questions from here to key_limits, and copy_target, answer at once without
// passing `around`, so counting or refusing wrappers do not see them.
bool ForwardingStorage::supports_conditional_writes() const { return inner_->supports_conditional_writes(); }

bool ForwardingStorage::supports_shared_lease() const { return inner_->supports_shared_lease(); }

bool ForwardingStorage::supports_md5_check() const { return inner_->supports_md5_check(); }

KeyLimits ForwardingStorage::key_limits() const { return inner_->key_limits(); }

asio::awaitable<Result<std::optional<ETag>>> ForwardingStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  const StorageOpInfo op{.name = "put_if_none_match", .klass = OpClass::Write, .key = key, .body_bytes = bytes.size()};
  return through(op, inner_->put_if_none_match(key, std::move(bytes)));
}

asio::awaitable<Result<std::optional<ETag>>> ForwardingStorage::put_if_match(std::string_view key,
                                                                             std::string_view expected_etag,
                                                                             Bytes bytes) {
  const StorageOpInfo op{.name = "put_if_match", .klass = OpClass::Write, .key = key, .body_bytes = bytes.size()};
  return through(op, inner_->put_if_match(key, expected_etag, std::move(bytes)));
}

std::optional<CopyTarget> ForwardingStorage::copy_target() const { return inner_->copy_target(); }

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::credential_identity() {
  return through({.name = "credential_identity", .klass = OpClass::Other}, inner_->credential_identity());
}

// A hook learns the destination key only; the source and its key go straight to the wrapped
// storage.
asio::awaitable<Result<CopyOutcome>> ForwardingStorage::copy_from(const CopyTarget& source, std::string_view source_key,
                                                                  std::string_view dest_key, std::uint64_t size) {
  return through({.name = "copy_from", .klass = OpClass::Copy, .key = dest_key, .body = OpBody::File},
                 inner_->copy_from(source, source_key, dest_key, size));
}

asio::awaitable<Result<std::optional<StoreChecksum>>> ForwardingStorage::confirm_stored_md5(std::string_view key,
                                                                                            std::string_view md5) {
  return through({.name = "confirm_stored_md5", .klass = OpClass::Other, .key = key},
                 inner_->confirm_stored_md5(key, md5));
}

// The count is taken before the keys are moved. It also sets how many failures the caller gets if
// the hook refuses the batch.
asio::awaitable<std::vector<Result<Bytes>>> ForwardingStorage::get_batch(std::vector<std::string> keys) {
  const StorageOpInfo op{.name = "get_batch", .klass = OpClass::Read, .keys = keys.size(), .batch = true};
  return through_batch(op, get_many(inner_, std::move(keys)));
}

asio::awaitable<std::vector<Result<bool>>> ForwardingStorage::exists_batch(std::vector<std::string> keys) {
  const StorageOpInfo op{.name = "exists_batch", .klass = OpClass::Read, .keys = keys.size(), .batch = true};
  return through_batch(op, exists_many(inner_, std::move(keys)));
}

asio::awaitable<Result<bool>> ForwardingStorage::put_growing_file_if_absent(
    std::string_view key, std::shared_ptr<GrowingFile> file, std::optional<std::string_view> content_type) {
  // The `storage::` prefix is required: without it the name finds this member function, which
  // hides the free function of the same name.
  return through({.name = "put_file_if_absent", .klass = OpClass::Write, .key = key, .body = OpBody::File},
                 storage::put_growing_file_if_absent(*inner_, key, std::move(file), content_type));
}

// Returning the wrapped storage's own pointer would let batches bypass this wrapper's `around`.
BatchReads* ForwardingStorage::batch_reads() { return batch_reads_of(*inner_) ? this : nullptr; }

GrowingWrites* ForwardingStorage::growing_writes() { return growing_writes_of(*inner_) ? this : nullptr; }

// The wrapper test must come first. Every ForwardingStorage inherits BatchReads, so the second
// cast would succeed on any wrapper, even over a backend without batches. With two wrappers over
// such a backend, each asks the next, the backend gives null, and null comes back through both.
BatchReads* batch_reads_of(Storage& storage) {
  if (auto* wrapper = dynamic_cast<ForwardingStorage*>(&storage)) return wrapper->batch_reads();
  return dynamic_cast<BatchReads*>(&storage);
}

// Same order, same reason: GrowingWrites is also a base of every wrapper.
GrowingWrites* growing_writes_of(Storage& storage) {
  if (auto* wrapper = dynamic_cast<ForwardingStorage*>(&storage)) return wrapper->growing_writes();
  return dynamic_cast<GrowingWrites*>(&storage);
}

// The handle is a copy, so unwrapping leaves the caller's own unchanged. A null handle fails the
// cast and is returned as it is.
StorageHandle innermost_storage(StorageHandle storage) {
  while (auto* wrapper = dynamic_cast<ForwardingStorage*>(storage.get())) storage = wrapper->inner();
  return storage;
}

}  // namespace marlith::storage
