// fill.hpp: one proxy fill: a file the index lacks is fetched from upstream, checked
// against the listing's size and SHA-256, and published as a mirror copy with its
// sidecar and companions between an intent and a commit marker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "proxy/services.hpp"
#include "proxy/state.hpp"
#include "storage/storage.hpp"

namespace marlith::proxy {

// Handed to the fill, moved not shared.
struct FillJob {
  storage::StorageHandle storage;
  std::shared_ptr<ProxyState> proxy;
  std::shared_ptr<const ProxyServices> app;
  ValidatedProjectName project;
  std::string filename;
  FillGuard guard;
  std::shared_ptr<FillProgressSender> progress;  // a streamed fill only
};

// True when this fill stored and committed the file; false when it cached nothing
// (present, not offered, refused, lost a race); an error otherwise. Whatever the
// outcome, a progress channel not verified is marked ended, and the guard released.
[[nodiscard]] boost::asio::awaitable<Result<bool>> run_proxy_fill(FillJob job);

}  // namespace marlith::proxy
