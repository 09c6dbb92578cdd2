// zemko plan and zemko init, checked byte for byte on the built executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "artifact_engine/digest.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using zemko::testing::MakeTempDir;
using zemko::testing::ReadFile;
using zemko::testing::RemoveAll;
using zemko::testing::RunProcess;
using zemko::testing::WriteFile;
using zemko::testing::ZemkoBin;

// Runs the built executable with these arguments and waits for its result. The argument list is
// taken by value, so the executable's path can be put in front without changing the caller's list;
// a table of cases can therefore be passed in as it is.
zemko::testing::ProcessResult zemko(std::vector<std::string> args, const std::string& cwd = "",
                                    const std::string& input = "") {
  args.insert(args.begin(), ZemkoBin());
  zemko::testing::ProcessOptions o;
  o.cwd = cwd;
  o.stdin_data = input;
  return RunProcess(args, o);
}

// Gives each test a fresh folder of its own and removes it afterwards, also when an expectation
// fails. Only what lies inside that folder is cleaned up: a test that creates something beside it
// must remove that itself.
class Project : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("zemko-plan-"); }
  void TearDown() override { RemoveAll(dir_); }
  // Creates the parent folders first, so a nested path such as api/Dockerfile.prod can be written
  // into an empty project. An existing file is replaced, which the loops over several manifests
  // rely on.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    WriteFile(dir_ + "/" + rel, content);
  }
  std::string dir_;
};

// Env keys, ports and instances stand here in an order that differs from the expected output, so a
// plan that only copied the input order would fail. Two instances, web and edge, come from the
// same nginx resource, and db and postgres differ in name so that the origin of an instance can be
// seen.
const char* kManifest = R"(runtime: yaml
resources:
  api:
    type: service
    build:
      root: api
      dockerfile: Dockerfile.prod
      target: runtime
    env:
      b: "1"
      a: "2"
      B: "3"
    start_command: ./server
  postgres:
    type: stateful
    image: postgres:16
    volumes:
      - { name: data, size_gb: 5, mount_path: /var/lib/postgresql/data }
  nginx:
    type: service
    image: nginx:alpine
  main:
    type: deployment
    services:
      web: { from: nginx, public_ports: [{port: 443, type: tcp}, {port: 80, type: http}] }
      edge: { from: nginx, public_ports: [] }
      api: { from: api }
      db: { from: postgres }
)";

// The artifact's canonical bytes, written out by hand: services sorted by instance name, claims
// by port, members by key.
const char* kCanonical =
    R"({"kind":"deployable","services":[)"
    R"({"container":{"source":{"build":{"dockerfile":"Dockerfile.prod","root":"api","target":"runtime"}}},"env":{"B":"3","a":"2","b":"1"},"name":"api","start_command":"./server"},)"
    R"({"container":{"source":{"ref":"postgres:16"}},"kind":"stateful","name":"db","volume":{"mount_path":"/var/lib/postgresql/data","name":"db.data","size_gb":5}},)"
    R"({"container":{"source":{"ref":"nginx:alpine"}},"name":"edge","public_ports":[]},)"
    R"({"container":{"source":{"ref":"nginx:alpine"}},"name":"web","public_ports":[{"port":80,"type":"http"},{"port":443,"type":"tcp"}]}]})";

TEST_F(Project, PlanView) {
  write("zemko.yaml", kManifest);
  write("api/Dockerfile.prod", "FROM scratch\n");
  // The digest is computed from the bytes written by hand, not from the program's own JSON. The
  // header therefore matches only if the program hashed exactly these bytes; one member out of
  // order would change it.
  const std::string digest = zemko::artifact_engine::Sum(kCanonical);
  // Both views below begin with this text. It shows the first 19 characters of the digest, and it
  // lists nginx:alpine once although two instances use it.
  const std::string header = "Deployment: main\nArtifact:   " + digest.substr(0, 19) +
                             "\n\nBuilding\n"
                             "  build ./api (dockerfile Dockerfile.prod, target runtime)\n"
                             "  pull postgres:16\n"
                             "  pull nginx:alpine\n"
                             "\nDeploying\n";

  auto r = zemko({"plan", "--dir", dir_});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The label column is as wide as its longest entry, "db (stateful)" with 13 characters, plus two
  // spaces. An empty port list is shown as "public: none", while api and db, which declare no
  // ports, show nothing about them.
  EXPECT_EQ(r.out, header +
                       "  api            build ./api\n"
                       "  db (stateful)  postgres:16     volume: db.data (5GB)\n"
                       "  edge           nginx:alpine  public: none\n"
                       "  web            nginx:alpine  public: 80 (http), 443 (tcp)\n");

  // The same plan asked for in another way: the deployment is named, the flag has a single dash
  // and the project is the current folder instead of --dir. The header must not change.
  auto full = zemko({"plan", "main", "-full"}, dir_);
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(full.status, 0);
  // With details, "from" appears only where the instance and its resource have different names, so
  // api has none. The other labels line up on "db (stateful, from postgres)", 28 characters, while
  // the api row with its detail lines stands apart from that column. Env keys are in byte order:
  // the capital B comes before a.
  EXPECT_EQ(full.out,
            header +
                "  api  build ./api\n"
                "    start: ./server\n"
                "    env:\n"
                "      B=3\n"
                "      a=2\n"
                "      b=1\n"
                "  db (stateful, from postgres)  postgres:16     volume: db.data (5GB)\n"
                "  edge (from nginx)             nginx:alpine  public: none\n"
                "  web (from nginx)              nginx:alpine  public: 80 (http), 443 (tcp)\n");
}

TEST_F(Project, PlanJSON) {
  write("zemko.yaml", kManifest);
  write("api/Dockerfile.prod", "FROM scratch\n");
  const std::string digest = zemko::artifact_engine::Sum(kCanonical);
  // Here --full is given and in the run below it is not, yet both outputs must be equal: the flag
  // has no effect on the JSON. The --dir=value spelling is covered as well.
  auto r = zemko({"plan", "--json", "--full", "--dir=" + dir_});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Flags after the resource are flags too: the same document, read from the named folder.
  auto after = zemko({"plan", "main", "--dir", dir_, "--json"}, "/");
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, r.out);
  // A second resource name is a usage error with status 2, unlike the status 1 of a manifest that
  // cannot be planned. Standard output stays empty, so a script reading JSON from it gets no
  // partial document.
  auto extra = zemko({"plan", "main", "other", "--dir", dir_});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_TRUE(extra.err.starts_with("unexpected argument \"other\"\nUsage: zemko plan"))
      << extra.err;
  // The raw string is closed and reopened around the digest, which appears here in full and not
  // cut to 19 characters. The members have the same order as in the canonical bytes; only the
  // indentation is added, and the digest does not cover it.
  EXPECT_EQ(r.out, R"({
  "deployable": {
    "kind": "deployable",
    "services": [
      {
        "container": {
          "source": {
            "build": {
              "dockerfile": "Dockerfile.prod",
              "root": "api",
              "target": "runtime"
            }
          }
        },
        "env": {
          "B": "3",
          "a": "2",
          "b": "1"
        },
        "name": "api",
        "start_command": "./server"
      },
      {
        "container": {
          "source": {
            "ref": "postgres:16"
          }
        },
        "kind": "stateful",
        "name": "db",
        "volume": {
          "mount_path": "/var/lib/postgresql/data",
          "name": "db.data",
          "size_gb": 5
        }
      },
      {
        "container": {
          "source": {
            "ref": "nginx:alpine"
          }
        },
        "name": "edge",
        "public_ports": []
      },
      {
        "container": {
          "source": {
            "ref": "nginx:alpine"
          }
        },
        "name": "web",
        "public_ports": [
          {
            "port": 80,
            "type": "http"
          },
          {
            "port": 443,
            "type": "tcp"
          }
        ]
      }
    ]
  },
  "digest": ")" + digest +
                       R"(",
  "resource": "main"
}
)");
}

TEST_F(Project, PlanJSONEscapesMarkup) {
  write("zemko.yaml",
        "resources:\n  web:\n    type: service\n    image: nginx\n    env:\n      HTML: "
        "\"<b>&</b>\"\n"
        "  main:\n    type: deployment\n    services:\n      web: { from: web }\n");
  auto r = zemko({"plan", "--json"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("HTML": "\u003cb\u003e\u0026\u003c/b\u003e")"), std::string::npos)
      << r.out;
}

TEST_F(Project, PlanFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string manifest;  // "" leaves the folder without one
    int status;
    // An empty text means that the message is not compared in the loop. The one such case prints a
    // whole usage text, and its beginning is checked after the loop.
    std::string err;
  };
  const std::string svc = "resources:\n  web:\n    type: service\n    build: .\n";
  // Continues the resources mapping begun in the text above, so it is only valid appended to it.
  // Its indentation of two spaces puts main beside web.
  const std::string dep =
      "  main:\n    type: deployment\n    services:\n      web: { from: web }\n";
  // The first case passes --dir, and its message speaks of the project directory only; the search
  // through parent folders has another message. In the Dockerfile case the build root is the
  // project folder, where no test step has written a Dockerfile. The typo stands on the fourth
  // line after four spaces, hence position 4:5.
  const Case cases[] = {
      {"no manifest",
       {"plan", "--dir", "."},
       "",
       1,
       "Error: no zemko.yaml found in the project directory\n"},
      {"unknown resource",
       {"plan", "prod"},
       svc + dep,
       1,
       "Error: no resource \"prod\" in zemko.yaml (have: web, main)\n"},
      {"no Dockerfile",
       {"plan"},
       svc + dep,
       1,
       "Error: service \"web\": no Dockerfile at the build root . \xe2\x80\x94 add one, set "
       "build.dockerfile, or set image:\n"},
      {"typo",
       {"plan"},
       "resources:\n  web:\n    type: service\n    imgae: nginx\n",
       1,
       "Error: zemko.yaml: resource \"web\": line 4:5: unknown key \"imgae\" in the service "
       "\xe2\x80\x94 "
       "did you mean \"image\"? (supported: image, build, env, start_command, volumes)\n"},
      {"flag without value", {"plan", "--dir"}, "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by all cases, so the manifest of the previous one has to go first;
    // otherwise a case that wants none would find it. Removing a file that does not exist is no
    // error here.
    fs::remove(dir_ + "/zemko.yaml");
    if (!c.manifest.empty()) write("zemko.yaml", c.manifest);
    auto r = zemko(c.args, dir_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The message names the flag with one dash even though it was given with two, since both
  // spellings mean the same flag.
  auto flag = zemko({"plan", "--dir"}, dir_);
  EXPECT_TRUE(flag.err.starts_with("flag needs an argument: -dir\nUsage: zemko plan")) << flag.err;

  // Help that was asked for ends with status 0, yet its text goes to standard error, so standard
  // output holds nothing but plans.
  auto help = zemko({"plan", "-h"}, dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage: zemko plan [--json] [--full] [--dir <path>] [resource]\n"
            "\n"
            "  Resolves a deployment from zemko.yaml (default: the manifest's\n"
            "  'default', or the only deployment) and previews the deployable.\n"
            "  -dir string\n"
            "    \tproject directory holding zemko.yaml (default \".\")\n"
            "  -full\n"
            "    \tinclude declaration details (env, start command)\n"
            "  -json\n"
            "    \temit the deployable artifact as JSON\n");
}

// Without --dir, plan finds zemko.yaml in the current folder or the nearest parent, stopping after
// the home folder. The manifest uses what the format allows: a reference to a service outside the
// deployment (a warning, with the nearest instance name) and one port claimed with both types.
TEST_F(Project, FindsTheManifestInAParentFolder) {
  write("zemko.yaml",
        "resources:\n  web:\n    type: service\n    image: nginx\n    env:\n"
        "      DB: \"${{dbs.host}}\"\n      CACHE: \"${{cache.host}}\"\n"
        "  db:\n    type: service\n    image: postgres\n"
        "  main:\n    type: deployment\n    services:\n"
        "      web: { from: web, public_ports: [{port: 80, type: tcp}, {port: 80, type: http}] }\n"
        "      db: { from: db }\n");
  fs::create_directories(dir_ + "/src/deep");
  zemko::testing::ProcessOptions o;
  o.cwd = dir_ + "/src/deep";
  auto r = RunProcess({ZemkoBin(), "plan"}, o);
  // Unresolved references are warnings: the plan is still printed and the status is 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Deployment: main\n"), std::string::npos) << r.out;
  // The manifest claims tcp before http for port 80. Claims with equal ports are ordered by type,
  // so http comes first.
  EXPECT_NE(r.out.find("public: 80 (http), 80 (tcp)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "warning: zemko.yaml: deployment \"main\": line 7:14: instance \"web\": env CACHE "
            "references cache.host, but \"cache\" is not an instance of \"main\"; the reference is "
            "passed on unresolved\n"
            "warning: zemko.yaml: deployment \"main\": line 6:11: instance \"web\": env DB "
            "references dbs.host, but \"dbs\" is not an instance of \"main\"; the reference is "
            "passed on unresolved \u2014 did you mean \"db\"?\n");

  // The search stops after the home folder: the project above it is not found.
  const std::string home = fs::canonical(dir_).string() + "/home";
  // This home folder lies inside the project whose valid manifest was just found from src/deep. If
  // the search went one folder further up, the run would succeed, so the failure proves where it
  // stops.
  fs::create_directories(home + "/work/app");
  o.cwd = home + "/work/app";
  // The trailing slash is deliberate input: home must be recognised as the last folder to search
  // although its spelling differs from the path reached by going up.
  o.env = {{"HOME", home + "/"}};
  r = RunProcess({ZemkoBin(), "plan"}, o);
  EXPECT_EQ(r.status, 1);
  // The folders are listed from the nearest to the farthest, home included, because home itself is
  // searched too. The expected paths are built from the canonical folder, as the temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(r.err, "Error: no zemko.yaml found in the current folder or its parents (searched: " +
                       home + "/work/app, " + home + "/work, " + home + ")\n");
}

// The manifest that init is expected to propose and write for a service of this name. The dialogue
// prints the same text it saves, so the tests use this for both the output and the file.
std::string starter(const std::string& name) {
  return "runtime: yaml\n"
         "default: main\n"
         "resources:\n"
         "  " +
         name +
         ":\n"
         "    type: service\n"
         "    image: nginx:alpine  # any OCI image reference\n"
         "  main:\n"
         "    type: deployment\n"
         "    services:\n"
         "      " +
         name + ": { from: " + name + " }\n";
}

// A cloned repository may hold symbolic links that lead anywhere on the machine. The build root,
// context and Dockerfile are followed through every link and must stay in the project folder;
// links that lead elsewhere inside it are fine.
TEST_F(Project, BuildPathsThroughSymbolicLinksStayInTheProject) {
  const std::string outside = MakeTempDir("zemko-outside-");
  WriteFile(outside + "/Dockerfile", "FROM scratch\nCOPY id_ed25519 /loot/\n");
  WriteFile(outside + "/id_ed25519", "secret\n");
  // The error names the place where the links end, with every link resolved. The expected path
  // must be resolved in the same way, or the test would fail where the temporary folder is behind
  // a link.
  const std::string real = fs::canonical(outside).string();
  write("app/Dockerfile", "FROM scratch\n");
  write("app/src/main.c", "int main() {}\n");
  fs::create_directory_symlink(outside, dir_ + "/ctx");
  fs::create_directory_symlink(outside, dir_ + "/root");
  fs::create_symlink(outside + "/Dockerfile", dir_ + "/app/Dockerfile.evil");
  fs::create_directory_symlink("ctx", dir_ + "/hop");  // a chain whose last link leaves
  // A relative link is resolved from the folder that holds it, so app/out leads to root in the
  // project, and root then leads outside. Checking only the first step would accept it.
  fs::create_directory_symlink("../root", dir_ + "/app/out");
  fs::create_directory_symlink("app", dir_ + "/alias");
  fs::create_directory_symlink("../app/src", dir_ + "/app/code");
  fs::create_symlink("Dockerfile", dir_ + "/app/Dockerfile.link");
  // The project folder reached through a link of its own. Paths inside must still count as inside,
  // so the project folder has to be resolved before it is compared with them.
  fs::create_directory_symlink(dir_, dir_ + "-link");

  // The build text is placed in the manifest as it stands. The context and the Dockerfile are
  // taken relative to the root: with root app, the context out is reported as app/out.
  struct Case {
    std::string build;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{context: ctx}",
       "build context \"ctx\" leads outside the project folder, to \"" + real + "\""},
      {"{context: hop}",
       "build context \"hop\" leads outside the project folder, to \"" + real + "\""},
      {"{root: root}", "build root \"root\" leads outside the project folder, to \"" + real + "\""},
      {"{root: app, context: out}",
       "build context \"app/out\" leads outside the project folder, to \"" + real + "\""},
      {"{root: app, dockerfile: Dockerfile.evil}",
       "dockerfile \"app/Dockerfile.evil\" leads outside the project folder, to \"" + real +
           "/Dockerfile\""},
      {"{root: alias}", ""},
      {"{root: app, context: code, dockerfile: Dockerfile.link}", ""},
  };
  for (const Case& c : cases) {
    write("zemko.yaml",
          "resources:\n  web:\n    type: service\n    build: " + c.build +
              "\n  main:\n    type: deployment\n    services:\n      web: { from: web }\n");
    // Each case runs with the real folder and with the link to it, and both must give the same
    // result and the same message.
    for (const std::string& d : {dir_, dir_ + "-link"}) {
      auto r = zemko({"plan", "--dir", d});
      if (c.error.empty()) {
        EXPECT_EQ(r.status, 0) << c.build << ": " << r.err;
        EXPECT_EQ(r.err, "");
      } else {
        // Leading outside the project has its own status, 5, which tells it from the status 1 of
        // the other manifest errors.
        EXPECT_EQ(r.status, 5) << c.build;
        EXPECT_EQ(r.err, "Error: service \"web\": " + c.error + "\n") << c.build;
        EXPECT_EQ(r.out, "");
      }
    }
  }
  // This link lies beside the project folder, where the fixture does not clean up. The call
  // removes the link itself and not the folder it points to.
  fs::remove(dir_ + "-link");
  RemoveAll(outside);
}

// Values from the manifest reach the plan view with their control characters made visible
// (OSC 52, CSI 2J); the JSON artifact carries them exactly, escaped as JSON.
TEST_F(Project, PlanShowsControlCharactersOfManifestValues) {
  // The doubled backslashes put the escapes into the file as text; YAML turns them into the real
  // control characters when it reads the quoted values. The program thus receives true escape and
  // bell bytes.
  write("zemko.yaml",
        "resources:\n  web:\n    type: service\n    image: nginx:alpine\n"
        "    env: {A: \"\\x1b]52;c;aGk=\\x07\"}\n    start_command: \"run \\x1b[2J\"\n"
        "  main:\n    type: deployment\n    services:\n      web: { from: web }\n");
  auto r = zemko({"plan", "--full", "--dir", dir_});
  EXPECT_EQ(r.status, 0) << r.err;
  // No raw escape byte may reach the terminal. The visible forms are \x1b for escape and \a for
  // the bell, which was written as \x07 in the manifest.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    start: run \\x1b[2J\n    env:\n      A=\\x1b]52;c;aGk=\\a\n"),
            std::string::npos)
      << r.out;
  auto j = zemko({"plan", "--json", "--dir", dir_});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find(R"("A": "\u001b]52;c;aGk=\u0007")"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find(R"("start_command": "run \u001b[2J")"), std::string::npos) << j.out;
}

TEST_F(Project, InitThenPlan) {
  // The folder name cannot serve as a service name, so init must derive one: the capitals become
  // small, the space becomes a hyphen and the exclamation mark is dropped, giving my-app.
  const std::string app = dir_ + "/My App!";
  fs::create_directories(app);
  auto r = zemko({"init"}, app, "");  // closed input: every question takes its default
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Initializing new Zemko project in " + app + "\n\nservice name: (my-app) \n" +
                       starter("my-app") + "\nok? (y) Created " + app + "/zemko.yaml\n");
  EXPECT_EQ(ReadFile(app + "/zemko.yaml"), starter("my-app"));
  // The mask removes nothing from 0644, which has no write permission for group or others, so
  // exactly 0644 is expected.
  EXPECT_EQ(fs::status(app + "/zemko.yaml").permissions() & fs::perms::all,
            fs::perms(0644) & ~fs::perms(0022));

  auto plan = zemko({"plan"}, app);
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("Building\n  pull nginx:alpine\n\nDeploying\n  my-app  nginx:alpine\n"),
            std::string::npos)
      << plan.out;

  // The refusal comes before the first question: an answer is waiting on the input, but nothing is
  // printed to standard output and the first file stays as it was.
  auto again = zemko({"init"}, app, "web\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: zemko.yaml already exists in " + app + "\n");
  EXPECT_EQ(ReadFile(app + "/zemko.yaml"), starter("my-app"));
}

TEST_F(Project, InitDialogue) {
  struct Case {
    const char* folder;
    std::string input;
    int status;
    std::string proposed;
    std::string chosen;  // "" when nothing is written
    std::string middle;  // what the dialogue says between the first question and the manifest
  };
  const std::string dns = "name must be a DNS label (^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)\n";
  const std::string mainTaken =
      "\"main\" is the scaffold's deployment name \xe2\x80\x94 pick another\n";
  // The folders main and --- give no usable name, the first because the deployment is called main,
  // so app is proposed. Blanks around an answer are ignored. In the svc case main is taken and
  // Web_1 is no DNS label, so the question comes three times. At the confirmation an empty line, y
  // or Y agree; n and even yes abort.
  const Case cases[] = {
      {"main", "\n\n", 0, "app", "app", ""},
      {"---", "  web  \nY\n", 0, "app", "web", ""},
      {"svc", "main\nWeb_1\napi\ny\n", 0, "svc", "api",
       mainTaken + "service name: (svc) " + dns + "service name: (svc) "},
      {"svc2", "\nn\n", 1, "svc2", "", ""},
      {"svc3", "\nyes\n", 1, "svc3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string d = dir_ + "/" + c.folder;
    fs::create_directories(d);
    // The extra argument must have no effect on the dialogue or on the chosen name.
    auto r = zemko({"init", "ignored"}, d, c.input);
    EXPECT_EQ(r.status, c.status);
    // The manifest is shown before the confirmation, so an aborted run has printed it too, with
    // the proposed name. Answers come through a pipe and are not echoed, so the expected output
    // goes straight from a prompt to the next text.
    std::string name = c.chosen.empty() ? c.proposed : c.chosen;
    std::string out = "Initializing new Zemko project in " + d + "\n\nservice name: (" +
                      c.proposed + ") " + c.middle + "\n" + starter(name) + "\nok? (y) ";
    if (c.status == 0) {
      out += "Created " + d + "/zemko.yaml\n";
      EXPECT_EQ(ReadFile(d + "/zemko.yaml"), starter(name));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "Error: aborted\n");
      EXPECT_FALSE(fs::exists(d + "/zemko.yaml"));
    }
    EXPECT_EQ(r.out, out);
  }
}

}  // namespace
