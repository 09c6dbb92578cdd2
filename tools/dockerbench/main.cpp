// zemko-dockerbench build CONTEXT_DIR | pull REF
// Runs one build or pull through zemko's own Docker clients, for timing against the Docker
// client. Prints the image ID; errors go to standard error with exit status 1.
#include <cstdio>
#include <string>

#include "artifact_engine/image/image.h"
#include "base/context.h"
#include "builder/builder.h"

int main(int argc, char** argv) {
  using namespace zemko;
  if (argc != 3) {
    std::fprintf(stderr, "usage: zemko-dockerbench build CONTEXT_DIR | pull REF\n");
    return 2;
  }
  const std::string cmd = argv[1], arg = argv[2];
  auto ctx = base::Context::Background();
  if (cmd == "build") {
    auto client = builder::NewClient();
    if (!client) {
      std::fprintf(stderr, "Error: %s\n", client.error().message().c_str());
      return 1;
    }
    auto id = (*client)->Build(ctx, {.ContextDir = arg});
    if (!id) {
      std::fprintf(stderr, "Error: %s\n", id.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", id->c_str());
    return 0;
  }
  if (cmd == "pull") {
    auto client = artifact_engine::image::NewClient();
    if (!client) {
      std::fprintf(stderr, "Error: %s\n", client.error().message().c_str());
      return 1;
    }
    auto img = (*client)->Pull(ctx, arg, "", nullptr);
    if (!img) {
      std::fprintf(stderr, "Error: %s\n", img.error().message().c_str());
      return 1;
    }
    std::printf("%s %s\n", img->LocalID.c_str(), img->ManifestDigest.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
