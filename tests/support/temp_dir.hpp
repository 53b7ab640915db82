// temp_dir.hpp: a fresh directory under the system's temporary directory, removed with
// all it holds when the value goes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace marlith::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The names of the entries directly in it, sorted.
  std::vector<std::string> files() const;
  std::size_t file_count() const { return files().size(); }
  // Creates the file `name` in it, holding one byte.
  void touch(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace marlith::testing
