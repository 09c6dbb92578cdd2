/*
 * Resolves a deployment with manifest::Extract and prints it as a JSON envelope or as a plan view.
 * runPlan chooses between planEnvelope and renderPlan; the latter fills its lines from the small
 * column helpers, where an empty text means that there is nothing to show. Warnings and errors are
 * kept off standard output, so the output of --json can be piped into a parser.
 */
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "artifact_engine/digest.h"
#include "artifact_engine/directory/directory.h"
#include "artifact_engine/document/document.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/plan_view.h"

namespace zemko::cli {
namespace {

// An image shows its reference. A build shows its root as a relative path: "web" gives "build
// ./web", and an empty root, the project folder itself, gives "build .".
std::string sourceColumn(const deployable::Source& s) {
  if (!s.Build) return s.Ref;
  return s.Build->Root.empty() ? "build ." : "build ./" + s.Build->Root;
}

// For an image the verb comes from the action's name without its "image-" prefix, so "image-pull"
// with nginx reads "pull nginx"; another name is used whole. For a build, the settings that are
// not empty follow in brackets, as in "build ./web (target prod)".
std::string buildingLine(const manifest::ServicePlan& p) {
  const deployable::Source& s = p.Service.Container.Source;
  if (!s.Build) {
    std::string verb = p.Obtain.Name;
    if (verb.starts_with("image-")) verb = verb.substr(6);
    return verb + " " + s.Ref;
  }
  std::string line = sourceColumn(s);
  std::vector<std::string> details;
  if (!s.Build->Context.empty()) details.push_back("context " + s.Build->Context);
  if (!s.Build->Dockerfile.empty()) details.push_back("dockerfile " + s.Build->Dockerfile);
  if (!s.Build->Target.empty()) details.push_back("target " + s.Build->Target);
  if (!details.empty()) line += " (" + base::Join(details, ", ") + ")";
  return line;
}

// An unset list and an empty one differ: the first leaves the column blank, the second says
// "public: none". A port 8080 of type http reads "public: 8080 (http)".
std::string publicColumn(const deployable::Service& s) {
  if (!s.PublicPorts) return "";
  if (s.PublicPorts->empty()) return "public: none";
  std::vector<std::string> ports;
  for (const deployable::PublicPort& p : *s.PublicPorts) {
    ports.push_back(fmt::format("{} ({})", p.Port, p.Type));
  }
  return "public: " + base::Join(ports, ", ");
}

std::string volumeColumn(const deployable::Service& s) {
  if (!s.Volume) return "";
  return fmt::format("volume: {} ({}GB)", s.Volume->Name, s.Volume->SizeGB);
}

// Writes each node before its children and adds two spaces per level; a node without children ends
// the recursion. The key is shortened before Visible runs, so the limit counts the key's own code
// points and not the escapes.
void renderSubtree(std::ostream& out, const std::vector<manifest::plan::Node>& nodes,
                   const std::string& indent) {
  for (const manifest::plan::Node& n : nodes) {
    out << indent << base::Visible(n.Name);
    if (!n.Key.empty()) out << " " << base::Visible(keyPreview(n.Key));
    out << "\n";
    renderSubtree(out, n.Children, indent + "  ");
  }
}

}  // namespace

std::string keyPreview(std::string_view key) {
  size_t runes = 0;
  for (size_t i = 0; i < key.size();) {
    // Tested before decoding, so reaching it proves that a 65th code point exists; a key of
    // exactly 64 leaves the loop and is returned whole. The index is at the start of a code point,
    // so the cut never splits a character.
    if (runes == 64) return std::string(key.substr(0, i)) + "…";
    i += base::decodeRune(key, i).size;
    ++runes;
  }
  return std::string(key);
}

// The header is written even when the tree is an error, so the reader still learns which
// deployment and artifact were meant.
void renderPlan(std::ostream& out, std::string_view target, std::string_view digest,
                const base::Result<manifest::PlanTree>& tree, bool full) {
  // Every text from the manifest is shown with its control characters made visible.
  using base::Visible;
  out << "Deployment: " << Visible(target) << "\n";
  out << "Artifact:   " << artifact_engine::ShortDigest(digest) << "\n\n";
  if (!tree) {
    out << "plan view unavailable: " << base::VisibleLines(tree.error().message()) << "\n";
    return;
  }
  out << "Building\n";
  std::set<std::string> shown;
  for (const manifest::ServicePlan& p : tree->Services) {
    // Services that share an action, such as two using the same image, have the same digest. It is
    // listed once here, while each service still gets its own row under "Deploying".
    if (!shown.insert(p.Obtain.Digest).second) continue;
    out << "  " << Visible(buildingLine(p)) << "\n";
    renderSubtree(out, p.Obtain.Children, "    ");
  }
  out << "\nDeploying\n";
  // Lines up the tab-separated cells of the rows, which needs the Flush at the end to bring out
  // all the text.
  base::TabWriter tw(out, base::TabWriterOptions{0, 8, 2, ' '});
  for (const manifest::ServicePlan& p : tree->Services) {
    const deployable::Service& s = p.Service;
    std::vector<std::string> notes;
    if (s.Kind == deployable::kStateful) notes.push_back("stateful");
    // The origin is noted only with --full, and only if it tells more than the service's own name.
    if (full && !p.From.empty() && p.From != s.Name) notes.push_back("from " + p.From);
    std::string name = "  " + s.Name;
    if (!notes.empty()) name += " (" + base::Join(notes, ", ") + ")";
    // Each cell goes through Visible on its own, so the tabs between cells remain separators.
    // Empty cells at the right end leave tabs that are then removed: with no ports and no volume
    // the row is just name and source. An empty ports cell before a volume keeps its tab, so the
    // volume stays in its column.
    std::string row = Visible(name) + "\t" + Visible(sourceColumn(s.Container.Source)) + "\t" +
                      Visible(publicColumn(s)) + "\t" + Visible(volumeColumn(s));
    while (!row.empty() && row.back() == '\t') row.pop_back();
    tw.Write(row + "\n");
    if (!full) continue;
    if (!s.StartCommand.empty()) tw.Write("    start: " + Visible(s.StartCommand) + "\n");
    if (s.Env && !s.Env->empty()) {
      tw.Write("    env:\n");
      for (const auto& [k, v] : *s.Env) tw.Write("      " + Visible(k) + "=" + Visible(v) + "\n");
    }
    if (const auto& b = s.Container.Source.Build) {
      if (!b->Args.empty()) {
        tw.Write("    build args:\n");
        for (const auto& [k, v] : b->Args) tw.Write("      " + k + "=" + v + "\n");
      }
      // Where each secret comes from; its value is never read here.
      if (!b->Secrets.empty()) {
        tw.Write("    build secrets:\n");
        for (const auto& [id, src] : b->Secrets) {
          // The environment variable is named if there is one, otherwise the file.
          tw.Write("      " + id + " from " +
                   (src.Env.empty() ? "file " + src.File : "env " + src.Env) + "\n");
        }
      }
      if (!b->Cache) tw.Write("    build cache: off\n");
    }
  }
  // The callers render into a string stream, which cannot fail to take the text.
  (void)tw.Flush();
}

// The deployable is parsed and put in as a value, so it appears as nested JSON and not as a quoted
// text. The digest is passed through as given, not computed from the newly indented text. A parse
// exception becomes an ordinary error result.
base::Result<std::string> planEnvelope(std::string_view target, std::string_view digest,
                                       std::string_view deployableJSON) {
  nlohmann::json env = nlohmann::json::object();
  try {
    env["deployable"] = nlohmann::json::parse(deployableJSON);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  env["digest"] = std::string(digest);
  env["resource"] = std::string(target);
  auto out = artifact_engine::document::EncodeIndented(env);
  if (!out) return base::Fail(out.error());
  return *out + "\n";
}

int runPlan(const std::vector<std::string>& args) {
  FlagSet fs("plan");
  fs.SetUsageLines({"Usage: zemko plan [--json] [--full] [--dir <path>] [resource]", "",
                    "  Resolves a deployment from zemko.yaml (default: the manifest's",
                    "  'default', or the only deployment) and previews the deployable."});
  bool& json = fs.Bool("json", false, "emit the deployable artifact as JSON");
  bool& full = fs.Bool("full", false, "include declaration details (env, start command)");
  std::string& dir = fs.String("dir", ".", "project directory holding zemko.yaml");
  // At most one positional argument, the resource; without it Extract gets an empty name.
  if (auto o = fs.Parse(args, 1); !o.proceed) return o.status;

  auto project = FindProjectDir(fs, dir);
  if (!project) return printError(project.error());
  auto plan = manifest::Extract(base::Context::Background(), *project, at(fs.Args(), 0));
  if (!plan) {
    // The message is printed in either case; only the exit status differs below.
    const int status = printError(plan.error());
    // A build path that leads out of the project is refused as deploy refuses it, with the
    // manifest's exit status, so that a script sees the same verdict from both.
    if (plan.error().find<artifact_engine::directory::Escape>() != nullptr) return 5;
    return status;
  }
  for (const manifest::resources::Warning& w : plan->Warnings()) {
    std::cerr << "warning: " << base::Visible(w.Text) << "\n";
  }
  // --full plays no part here, as it affects just the plan view.
  if (json) {
    auto bytes = plan->DeployableJSON();
    if (!bytes) return printError(bytes.error());
    auto text = planEnvelope(plan->Target(), plan->Digest(), *bytes);
    if (!text) return printError(text.error());
    std::cout << *text;
    std::cout.flush();
    return 0;
  }
  // Rendered in full before anything is printed, which also gives renderPlan the string stream it
  // counts on.
  std::ostringstream out;
  renderPlan(out, plan->Target(), plan->Digest(), plan->Tree(), full);
  std::cout << out.str();
  std::cout.flush();
  return 0;
}

}  // namespace zemko::cli
