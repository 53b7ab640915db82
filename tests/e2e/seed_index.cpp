// seed_index.cpp: test-only tool that lays out a data directory as a publish and the
// worker's view rebuild would: the files, their sidecars, the project views and the
// root views, written through the disk backend with the system's own encoders.
//
//   e2e_seed_index DATA_DIR FILE...
//   e2e_seed_index DATA_DIR --synthetic PROJECTS FILES_PER_PROJECT   (growth benchmark:
//     small made-up wheels named grow-NNNNNN, the same layout at any scale)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/crypto.hpp"
#include "platform/run_all.hpp"
#include "platform/runtime.hpp"
#include "simple/render.hpp"
#include "model/sidecar.hpp"
#include "storage/disk.hpp"

namespace asio = boost::asio;
using namespace marlith;

namespace {

// Files become entries in memory first, each holding its bytes and a sidecar, grouped by project;
// storage is touched only once the whole map is built. The entries come either from real files or
// from a generator, and both sources fill the sidecar before giving up the bytes. One coroutine
// then opens the store, writes the projects in batches and ends with the two root pages, which
// list the names gathered on the way. The first error seen travels back as a Result and becomes
// the exit code.
struct Seeded {
  std::string filename;
  std::string bytes;
  Sidecar sidecar;
};

// Binary mode keeps the bytes exactly as stored, which matters because the caller hashes them and
// records their size.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read {}", path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key is added to a failure here, so callers can pass the error on unchanged and the message
// still tells which write it was.
asio::awaitable<Result<void>> put(storage::Storage& store, const std::string& key, std::string bytes,
                                  std::string_view content_type) {
  const std::optional<std::string_view> type = content_type;
  auto done = co_await store.put_bytes(key, std::move(bytes), type);
  if (!done) co_return fail(std::move(done.error()).contextf("writing {}", key));
  co_return Result<void>{};
}

// Project and files are taken by value so that they live in the coroutine's own frame: the caller
// queues this call and may run it after its loop has moved on. The store is only referenced and
// must outlive the call.
asio::awaitable<Result<void>> seed_project(storage::Storage& store, std::string project, std::vector<Seeded> files) {
  std::vector<FileRow> rows;
  for (auto& f : files) {
    const std::string key = "packages/" + project + "/" + f.filename;
    // The bytes can be moved away because the sidecar already carries their digest and size;
    // nothing below reads them again.
    auto wrote = co_await put(store, key, std::move(f.bytes), "application/octet-stream");
    if (!wrote) co_return wrote;
    auto meta = co_await put(store, key + ".meta.json", encode_sidecar(f.sidecar), "application/json");
    if (!meta) co_return meta;
    rows.push_back(file_entry_from_sidecar(f.filename, Sidecar(f.sidecar), std::nullopt, false));
  }
  const ProjectStatusDoc status{};
  // Both pages are rendered from the same rows and status, so the HTML and JSON views list the
  // same files. They come after the files they list.
  auto html = co_await put(store, "simple/" + project + "/index.html", render_project_html(project, rows, status),
                           "text/html; charset=utf-8");
  if (!html) co_return html;
  auto json = co_await put(store, "simple/" + project + "/index.json", render_project_json(project, rows, status),
                           "application/vnd.pypi.simple.v1+json");
  if (!json) co_return json;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> seed(std::string root, std::map<std::string, std::vector<Seeded>> projects) {
  storage::DiskOptions options(std::move(root));
  auto opened = co_await storage::open_disk_storage(std::move(options));
  if (!opened) co_return fail(std::move(opened.error()));
  // The reference points into `opened`, which stays in this frame until every batch and both root
  // pages are written.
  storage::Storage& store = **opened;
  std::vector<std::string> names;
  // Projects are written some at a time: each write waits for its sync, and
  // syncs that overlap cost the disk hardly more than one.
  constexpr std::size_t kTogether = 64;
  std::vector<asio::awaitable<Result<void>>> batch;
  for (auto it = projects.begin(); it != projects.end();) {
    names.push_back(it->first);
    batch.push_back(seed_project(store, it->first, std::move(it->second)));
    ++it;
    // Collects until the batch is full or the map is exhausted, so the last partial batch also
    // runs: 130 projects go out as 64, 64 and 2.
    if (batch.size() < kTogether && it != projects.end()) continue;
    auto results = co_await platform::run_all(std::move(batch));
    // The vector was moved from, so it is cleared to make it certainly empty before the next round
    // fills it.
    batch.clear();
    for (auto& r : results)
      if (!r) co_return r;
  }
  // Root pages go last: a failed project returns earlier, so they name only projects whose writes
  // succeeded. The map's ordering makes the names sorted.
  auto root_html = co_await put(store, "simple/index.html", render_root_index_html(names), "text/html; charset=utf-8");
  if (!root_html) co_return root_html;
  auto root_json =
      co_await put(store, "simple/index.json", render_root_index_json(names), "application/vnd.pypi.simple.v1+json");
  if (!root_json) co_return root_json;
  co_return Result<void>{};
}

}  // namespace

// Digest and size are taken while `bytes` is still whole; the move into the entry has to stay
// after them.
Seeded made_up(const std::string& filename, std::string bytes, const std::string& version) {
  Seeded s;
  s.filename = filename;
  s.sidecar.sha256 = platform::crypto::hex_lower(platform::crypto::sha256(bytes));
  s.sidecar.size = bytes.size();
  s.sidecar.version = version;
  s.sidecar.upload_time = "2026-01-02T03:04:05Z";
  // The same instant as upload_time, in milliseconds; change the two together.
  s.sidecar.upload_epoch_ms = 1767323045000;
  s.sidecar.requires_python = ">=3.8";
  s.sidecar.origin = "private";
  s.bytes = std::move(bytes);
  return s;
}

// Project 7 becomes "grow-000007", and its first file "grow_000007-1.0.0-py3-none-any.whl". With
// zero files per project the entry still exists, so its empty views are written.
std::map<std::string, std::vector<Seeded>> synthetic(unsigned long projects, unsigned long files) {
  std::map<std::string, std::vector<Seeded>> out;
  for (unsigned long p = 0; p < projects; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "grow-%06lu", p);
    auto& list = out[name];
    for (unsigned long f = 0; f < files; ++f) {
      std::string version = "1.0." + std::to_string(f);
      // Skipping five characters drops "grow-" and leaves the digits, which follow an underscore
      // in the file name.
      std::string filename = "grow_" + std::string(name + 5) + "-" + version + "-py3-none-any.whl";
      list.push_back(made_up(filename, "PK synthetic " + filename, version));
    }
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: e2e_seed_index DATA_DIR FILE...\n"
                 "       e2e_seed_index DATA_DIR --synthetic PROJECTS FILES_PER_PROJECT\n";
    return 2;
  }
  std::map<std::string, std::vector<Seeded>> projects;
  if (std::string_view(argv[2]) == "--synthetic") {
    if (argc != 5) {
      std::cerr << "usage: e2e_seed_index DATA_DIR --synthetic PROJECTS FILES_PER_PROJECT\n";
      return 2;
    }
    projects = synthetic(std::stoul(argv[3]), std::stoul(argv[4]));
  }
  // In synthetic mode the remaining arguments are counts, not paths, so the loop is skipped
  // entirely.
  const bool from_files = std::string_view(argv[2]) != "--synthetic";
  for (int i = 2; from_files && i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    const std::string filename = path.filename().string();
    auto bytes = read_file(path);
    if (!bytes) {
      std::cerr << bytes.error().to_string() << "\n";
      return 1;
    }
    auto project = validated_project_name(project_from_filename(filename));
    auto version = version_from_filename(filename);
    // Refusing here, before the store is opened, means one bad name among many leaves the data
    // directory untouched.
    if (!project || !version) {
      std::cerr << "not a distribution file name: " << filename << "\n";
      return 1;
    }
    Seeded s;
    s.filename = filename;
    s.sidecar.sha256 = platform::crypto::hex_lower(platform::crypto::sha256(*bytes));
    s.sidecar.size = bytes->size();
    s.sidecar.version = *version;
    s.sidecar.upload_time = "2026-01-02T03:04:05Z";
    s.sidecar.upload_epoch_ms = 1767323045000;
    s.sidecar.requires_python = ">=3.8";
    s.sidecar.origin = "private";
    s.bytes = std::move(*bytes);
    // Files of one project collect under its validated name, so their views are rendered once,
    // with all of them.
    projects[project->str()].push_back(std::move(s));
  }
  auto runtime = platform::Runtime::create();
  if (!runtime) {
    std::cerr << runtime.error().to_string() << "\n";
    return 1;
  }
  auto result = (*runtime)->block_on(seed(argv[1], std::move(projects)));
  if (!result) {
    std::cerr << result.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
