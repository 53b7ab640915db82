// config.cpp: locating and pre-reading marlith.toml.
#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <toml++/toml.h>

namespace marlith {

namespace {

constexpr const char* kDefaultFile = "marlith.toml";

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto context = [&](int err) {
    return Error(std::system_category().message(err)).context(fmt::format("reading config {}", path.string()));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(context(errno));
  std::string out;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  // A directory opens but does not read.
  if (err) return fail(context(err));
  return out;
}

}  // namespace

std::optional<std::filesystem::path> read_config_file(const std::optional<std::filesystem::path>& path) {
  if (path) return path;
  std::error_code ec;
  if (std::filesystem::exists(kDefaultFile, ec)) return std::filesystem::path(kDefaultFile);
  return std::nullopt;
}

Result<std::optional<std::string>> load_log_format(const std::optional<std::filesystem::path>& path) {
  auto file = read_config_file(path);
  if (!file) return std::optional<std::string>();
  auto text = read_whole(*file);
  if (!text) return fail(std::move(text.error()));
  // A file that does not parse is not this pre-read's concern: the command's own
  // loading of the file reports it.
  try {
    toml::table table = toml::parse(*text, file->string());
    if (auto v = table["log-format"].value<std::string>()) return std::optional<std::string>(std::move(*v));
  } catch (const toml::parse_error&) {
  }
  return std::optional<std::string>();
}

}  // namespace marlith
