// Recording test doubles of the image and builder clients, for the manifest layer's tests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "artifact_engine/image/image.h"
#include "builder/builder.h"

namespace zemko::manifest::testing {

// What a build request looked like while it ran (the folders are gone afterwards).
struct SeenBuild {
  builder::Request req;
  std::vector<std::string> contextFiles;  // relative paths under ContextDir
  std::string dockerfile;                 // the Dockerfile's content as the daemon would read it
};

class FakeBuilder : public builder::Client {
 public:
  base::Result<std::string> Build(const base::Context&, const builder::Request& req) override {
    SeenBuild seen{req, {}, {}};
    namespace fs = std::filesystem;
    for (auto& e : fs::recursive_directory_iterator(req.ContextDir)) {
      if (!e.is_directory())
        seen.contextFiles.push_back(e.path().lexically_relative(req.ContextDir).string());
    }
    std::sort(seen.contextFiles.begin(), seen.contextFiles.end());
    std::string dfDir = req.DockerfileDir.empty() ? req.ContextDir : req.DockerfileDir;
    std::ifstream in(dfDir + "/" + (req.Dockerfile.empty() ? "Dockerfile" : req.Dockerfile));
    seen.dockerfile.assign(std::istreambuf_iterator<char>(in), {});
    if (req.Progress) {
      req.Progress("#1 building");
      req.Progress("#2 done");
    }
    std::lock_guard lock(mu);
    builds.push_back(seen);
    if (!fail.empty()) return base::Fail(fail);
    return "sha256:built" + std::to_string(builds.size());
  }

  std::mutex mu;
  std::vector<SeenBuild> builds;
  std::string fail;  // when set, every build fails with this text
};

class FakePuller : public artifact_engine::image::Client {
 public:
  base::Result<artifact_engine::image::Image> Pull(
      const base::Context& ctx, const std::string& ref, const std::string& platform,
      const artifact_engine::image::ProgressFunc& progress) override {
    if (progress) progress("Pulling " + ref);
    {
      std::lock_guard lock(mu);
      pulls.push_back(ref + "|" + platform);
    }
    if (block) {
      // Waits for the run to be cancelled (another action failed first), for a while.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      ctx.WaitUntil(l, cv, base::Clock::now() + std::chrono::seconds(5), [] { return false; });
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    if (!fail.empty()) return base::Fail(fail);
    return artifact_engine::image::Image{ref, "sha256:local-" + ref, "sha256:manifest-" + ref};
  }

  std::mutex mu;
  std::vector<std::string> pulls;
  std::string fail;
  bool block = false;
};

}  // namespace zemko::manifest::testing
