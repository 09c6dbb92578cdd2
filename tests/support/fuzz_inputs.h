// The inputs kept for a fuzz target (testdata/<target>/: its seeds and every input it once found
// troublesome), for the unit tests that replay them the way the target runs them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zemko::testing {

// (file name, content) for each file of `dir`, in name order; the test fails when there is none.
inline std::vector<std::pair<std::string, std::string>> FuzzInputs(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (std::filesystem::is_directory(dir)) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(e.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  std::sort(out.begin(), out.end());
  EXPECT_FALSE(out.empty()) << "no inputs in " << dir;
  return out;
}

}  // namespace zemko::testing
