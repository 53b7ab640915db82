// dirty_pass.cpp: placeholder until the rebuild lands.
#include "worker/dirty_pass.hpp"

namespace marlith::worker {

boost::asio::awaitable<Result<void>> process_dirty_markers(std::shared_ptr<const AppState> state,
                                                           std::shared_ptr<const storage::BucketSelection> selection) {
  (void)state;
  (void)selection;
  co_return Result<void>{};
}

}  // namespace marlith::worker
