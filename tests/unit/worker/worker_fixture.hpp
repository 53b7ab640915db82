// worker_fixture.hpp: a shared state over in-memory buckets with helpers that store
// projects the way the publishing code does, for the worker's tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "support/lazy_parts.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/sidecar.hpp"
#include "storage/buckets.hpp"
#include "support/memory_storage.hpp"
#include "worker/view_state.hpp"
#include "server/wiring.hpp"

namespace marlith::worker::testing {

inline ValidatedProjectName pkg(std::string_view name) { return *validated_project_name(name); }

struct WorkerFixture {
  std::vector<std::shared_ptr<storage::MemoryStorage>> stores;
  std::shared_ptr<AppState> state;
  WorkerServices wired;
  marlith::testing::LazyParts made_parts;

  explicit WorkerFixture(std::size_t buckets = 1) {
    std::vector<storage::Bucket> list;
    for (std::size_t i = 0; i < buckets; ++i) {
      stores.push_back(storage::MemoryStorage::create());
      list.push_back(storage::Bucket{.identity = "b" + std::to_string(i), .storage = stores.back()});
    }
    state = default_app_state(std::make_shared<storage::BucketSet>(std::move(list)));
  }

  storage::MemoryStorage& store() { return *stores[0]; }
  storage::StorageHandle handle() { return stores[0]; }
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  ViewState& views() { return *parts().views; }
  // Wired again on each call, so a setting the test changed on the state shows; the slot
  // outlives a rebuild still running on it.
  const WorkerServices& services() { return wired = worker_services(*state, parts()); }
  // The same, wired afresh, for what holds its services by pointer.
  std::shared_ptr<const WorkerServices> shared_services() {
    return std::make_shared<const WorkerServices>(worker_services(*state, parts()));
  }

  static Sidecar sidecar_for(std::string_view bytes, std::string version) {
    Sidecar s;
    s.sha256 = sha256_hex(bytes);
    s.size = bytes.size();
    s.version = std::move(version);
    s.upload_time = "2024-01-02T03:04:05Z";
    return s;
  }

  // Stores the file and, unless told not to, its sidecar; answers the sidecar.
  Sidecar put_file(std::string_view project, std::string_view file, std::string bytes,
                   std::optional<Sidecar> sidecar = std::nullopt, bool with_sidecar = true) {
    const std::string key = artifact_key(pkg(project), file);
    Sidecar s = sidecar ? *sidecar : sidecar_for(bytes, version_from_filename(file).value_or(""));
    store().set(key, std::move(bytes));
    if (with_sidecar) store().set(meta_json_key(key), encode_sidecar(s));
    return s;
  }
};

}  // namespace marlith::worker::testing
