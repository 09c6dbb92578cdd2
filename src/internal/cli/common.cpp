#include "internal/cli/common.h"

#include <fmt/format.h>

#include <cstdio>
#include <istream>
#include <ostream>

#include "base/env.h"

namespace zemko::cli {

ParseOutcome parseFlagless(std::string_view name, std::string_view description,
                           const std::vector<std::string>& args, std::string* sink) {
  FlagSet fs(fmt::format("auth {}", name));
  fs.SetOutput(sink);
  fs.SetUsageLines(
      {fmt::format("Usage: zemko auth {}", name), "", fmt::format("  {}", description)});
  if (auto o = fs.Parse(args); !o.proceed) return o;
  if (fs.NArg() > 0) {
    fs.Usage();
    return {2, false};
  }
  return {0, true};
}

std::string prompt(std::istream& in, std::ostream& out, std::string_view question,
                   std::string_view def) {
  out << question;
  out.flush();
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::string(def);
  std::string_view answer = base::TrimSpace(line);
  if (answer.empty()) return std::string(def);
  return std::string(answer);
}

std::string at(const std::vector<std::string>& args, size_t i) {
  return i < args.size() ? args[i] : std::string();
}

std::string firstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

int printError(const base::Error& err) {
  const std::string line = fmt::format("Error: {}\n", err.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace zemko::cli
