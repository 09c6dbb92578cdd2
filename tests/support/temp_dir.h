// A temporary folder for unit tests, removed with everything in it when the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zemko::testing {

struct TempDir {
  std::string path;

  // A new folder named `prefix` and a random suffix, inside `parent`.
  explicit TempDir(const std::string& prefix = "zemko-test-", const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` to the file `rel` below the folder (creating its folders) with `mode`.
  void write(const std::string& rel, const std::string& content, int mode = 0644) const {
    std::filesystem::path p = std::filesystem::path(path) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    std::filesystem::permissions(p, std::filesystem::perms(mode));
  }
};

}  // namespace zemko::testing
