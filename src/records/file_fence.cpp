// file_fence.cpp: the two fence probes of a file name.
#include "records/file_fence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "model/layout.hpp"

namespace marlith {

boost::asio::awaitable<Result<bool>> file_name_fenced(storage::Storage& storage, const ValidatedProjectName& project,
                                                      std::string_view file_name) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named: the probes read their keys only once they run.
  const std::string key = artifact_key(project, file_name);
  const std::string tomb = tombstone_key(key);
  const std::string frozen = frozen_key(key);
  auto tomb_probe = storage.exists(tomb);
  auto frozen_probe = storage.exists(frozen);
  auto [t, f] = co_await (std::move(tomb_probe) && std::move(frozen_probe));
  if (!t) co_return fail(std::move(t.error()));
  if (!f) co_return fail(std::move(f.error()));
  co_return *t || *f;
}

}  // namespace marlith
