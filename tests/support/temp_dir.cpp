// temp_dir.cpp: the tests' temporary directory.
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace marlith::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "marlith-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and path_ is taken only
  // once it has succeeded.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload puts a failed removal in ec; an exception leaving a destructor would
  // end the process.
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order; sorting lets a test compare the whole
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

void TempDir::touch(const std::string& name) const { std::ofstream(path_ + "/" + name) << "x"; }

}  // namespace marlith::testing
