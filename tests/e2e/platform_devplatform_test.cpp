// The local platform's own behaviour that the deploy workflow relies on: the project gateway's
// deploy request, idempotency, deployment tasks, the registry check, persistence and faults.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "platform_fixture.h"
#include "support/require.h"

namespace zemko::e2e {
namespace {

// Runs a real local platform through the base fixture and checks over HTTP what a deploy client
// sees. Set-up makes the project "shop" and keeps its token and gateway address, which the helpers
// read on each call. A deploy goes to the gateway, and its JSON answer carries the ids with which
// the helpers then read the task until it settles. Tests that restart the platform put a new one
// on the same data folder and must then rebuild the gateway address. The last tests leave HTTP
// aside and check the data folder's ownership rules and the certificate's limits.
class DevplatformTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would still run.
    if (IsSkipped()) return;
    token_ = dev_->Token();
    project_json_ = dev_->Request("POST", "/api/projects", R"({"name":"shop"})", token_).body;
    gateway_ = json::parse(project_json_)["gateway_url"];
  }

  // Sends the current token_ and gateway_, so a test changes the caller or the target by assigning
  // those fields first. An empty key sends no Idempotency-Key header at all. A transport failure
  // is recorded here and gives a default response, so callers can go on to check the status
  // without testing for a missing result.
  base::HttpResponse deploy(const std::string& body, const std::string& key) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = gateway_ + "/deploy";
    req.body = body;
    req.send_body = true;
    req.ca_file = dev_->cert();
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    if (!key.empty()) req.headers.emplace_back("Idempotency-Key", key);
    auto resp = base::HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(resp);
    return resp ? *resp : base::HttpResponse{};
  }

  // Takes the parsed answer of a deploy, which must hold a numeric deployment_id and a string
  // task.id; an error answer without them makes the JSON access throw. The service must be the one
  // that was deployed, as it is part of the path.
  json task(const std::string& service, const json& answer) {
    auto resp = dev_->Request("GET",
                              "/api/projects/shop/services/" + service + "/deployments/" +
                                  std::to_string(answer["deployment_id"].get<int64_t>()) +
                                  "/tasks/" + answer["task"]["id"].get<std::string>(),
                              "", token_);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return json::parse(resp.body)["task"];
  }

  // Polls until the task leaves queued and running; returns every state seen, in order.
  std::vector<std::string> follow(const std::string& service, const json& answer, json* last) {
    std::vector<std::string> seen;
    // A hundred rounds with 50 ms pauses give the task about five seconds plus request time. A
    // task that never settles ends the loop without an error, so callers have to check the last
    // state themselves.
    for (int i = 0; i < 100; ++i) {
      *last = task(service, answer);
      std::string s = (*last)["state"];
      // Only repeats in a row are dropped: queued, queued, running gives queued, running, while a
      // step back to queued would show up as a third entry.
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (s != "queued" && s != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }

  std::string token_, project_json_, gateway_;
};

TEST_F(DevplatformTest, DeployIsIdempotentAndItsTaskSettles) {
  const std::string body =
      R"({"target_name":"web","config":{"kind":"web","public_ports":[{"port":8080,"type":"http"}],
          "volume":{"name":"data","mount_path":"/data","size_gb":2}},"env":{"A":"1"}})";
  auto first = deploy(body, "key-1");
  EXPECT_EQ(first.status, 202) << first.body;
  // The same key and body must replay the stored answer byte for byte, ids included. The same body
  // under key-2 counts as a new deployment.
  auto again = deploy(body, "key-1");
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  auto other = deploy(body, "key-2");
  EXPECT_NE(other.body, first.body);

  json answer = json::parse(other.body);
  json last;
  auto seen = follow("web", answer, &last);
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "running", "succeeded"}));
  // The first deployment was still under way when the second came: it is superseded.
  EXPECT_EQ(task("web", json::parse(first.body))["state"], "superseded");

  auto detail =
      json::parse(dev_->Request("GET", "/api/projects/shop/services/web", "", token_).body);
  EXPECT_EQ(detail["status"], "running");
  // Three requests were sent but the version is 2, which shows that the replay under key-1 made no
  // deployment of its own.
  EXPECT_EQ(detail["deployment"]["version"], 2);
  EXPECT_EQ(detail["entries"][0]["type"], "http");
  EXPECT_EQ(detail["mounts"][0]["mount_path"], "/data");
  auto volumes = json::parse(dev_->Request("GET", "/api/projects/shop/volumes", "", token_).body);
  EXPECT_EQ(volumes["volumes"][0]["service_name"], "web");
  auto services = json::parse(dev_->Request("GET", "/api/projects/shop", "", token_).body);
  EXPECT_EQ(services["services"][0]["service_name"], "web");
}

TEST_F(DevplatformTest, BearerIsCheckedEverywhere) {
  for (const std::string path :
       {"/api/projects", "/api/projects/shop", "/api/projects/shop/volumes"}) {
    EXPECT_EQ(dev_->Request("GET", path).status, 401) << path;
    EXPECT_EQ(dev_->Request("GET", path, "", "not-a-token").status, 401) << path;
    EXPECT_EQ(dev_->Request("GET", path, "", dev_->Token("dev@zemko.localhost", -5)).status, 401);
  }
  // This token is well formed but names another account, so the answer is 404, as for a project
  // that does not exist, and not the 401 of a bad token. deploy() picks it up from token_.
  token_ = dev_->Token("someone@else.example");
  EXPECT_EQ(deploy(R"({"target_name":"web"})", "").status, 404);  // not this account's project
}

TEST_F(DevplatformTest, InjectedTaskFaultsAndRequestFailures) {
  // The fault has to be set before the deploy it is meant for, since the task takes it from there.
  dev_->Admin("/admin/faults", {{"task", "fail"}});
  json last;
  auto seen = follow("web", json::parse(deploy(R"({"target_name":"web"})", "").body), &last);
  EXPECT_EQ(seen.back(), "failed");
  EXPECT_EQ(last["retryable"], true);
  EXPECT_NE(last["error"]["message"].get<std::string>().find("injected fault"), std::string::npos);

  dev_->Admin("/admin/faults", {{"task", "hang"}});
  // The order of these two deploys matters: the first one takes the hang, and the second, sent
  // without setting a fault again, runs normally.
  json hung = json::parse(deploy(R"({"target_name":"api"})", "").body);
  json plain = json::parse(deploy(R"({"target_name":"web"})", "").body);
  // Well past the four steps on the tasks' clock: the plain task has settled, the hung one not.
  dev_->Admin("/admin/faults", {{"advance_ms", 60000}});
  // One read is enough here, without follow(), because the tasks' clock has already been moved on.
  EXPECT_EQ(task("web", plain)["state"], "succeeded");
  EXPECT_EQ(task("api", hung)["state"], "running");
  EXPECT_EQ(task("api", hung)["active_step"], "rollout");

  // The count is shared by the platform's API and the gateway: the GET uses up the first failure,
  // the deploy the second, and the third request gets 200 again.
  dev_->Admin("/admin/faults", {{"fail_requests", 2}});
  EXPECT_EQ(dev_->Request("GET", "/api/projects", "", token_).status, 503);
  EXPECT_EQ(deploy(R"({"target_name":"web"})", "").status, 503);
  EXPECT_EQ(dev_->Request("GET", "/api/projects", "", token_).status, 200);
}

TEST_F(DevplatformTest, RestartKeepsProjectsAndDeployments) {
  json answer = json::parse(deploy(R"({"target_name":"web"})", "k").body);
  // Copied before the restart because its length is needed afterwards to cut the old origin off
  // gateway_.
  const std::string origin = dev_->origin();
  dev_.reset();
  auto state = json::parse(testing::ReadFile(root_ + "/dev/state.json"));
  EXPECT_EQ(state["projects"].size(), 1u);
  dev_ = std::make_unique<Devplatform>(root_ + "/dev");
  EXPECT_NE(dev_->origin(), "");
  // The new process may listen at another origin, so only the path is kept. If the old origin had
  // 22 characters, substr(22) leaves the part that starts with "/gw/".
  gateway_ = dev_->origin() + gateway_.substr(origin.size());
  auto projects = json::parse(dev_->Request("GET", "/api/projects", "", token_).body);
  EXPECT_EQ(projects["projects"][0]["name"], "shop");  // the old token still signs in: same key
  // The key "k" was used before the restart, so the stored answer must come back instead of a new
  // deployment. dump() writes compact JSON, so the body has to be in that form too.
  EXPECT_EQ(deploy(R"({"target_name":"web"})", "k").body, answer.dump());
}

TEST_F(DevplatformTest, DigestMissingFromTheRegistryFailsTheTask) {
  // A registry that answers: the task must fail because the digest is not there, not because
  // the registry cannot be asked.
  const char* registry = std::getenv("ZEMKO_TEST_REGISTRY");
  ZEMKO_REQUIRE_PEER(registry != nullptr && *registry != '\0', "a registry (ZEMKO_TEST_REGISTRY)");
  const std::string where = registry;
  // Released first on purpose: a plain assignment would construct the new platform before
  // destroying the old one, and both would be using the same data folder.
  dev_.reset();
  dev_ =
      std::make_unique<Devplatform>(root_ + "/dev", std::vector<std::string>{"--registry", where});
  gateway_ = dev_->origin() + gateway_.substr(gateway_.find("/gw/"));
  // A well-formed digest, "sha256:" and 64 hex digits, so the failure comes from the lookup and
  // not from the format.
  const std::string digest = "sha256:" + std::string(64, 'a');
  json last;
  auto seen = follow(
      "web",
      json::parse(deploy(R"({"target_name":"web","image_digest":")" + digest + "\"}", "").body),
      &last);
  EXPECT_EQ(seen.back(), "failed");
  EXPECT_EQ(last["active_step"], "verify");
  // Unlike the injected fault above, which is retryable, a digest the registry does not hold is
  // reported as final.
  EXPECT_EQ(last["retryable"], false);
  EXPECT_EQ(last["error"]["message"],
            "image " + digest + " of \"web\" is not in the registry at " + where)
      << last.dump();
}

// Gives the digest in the form registries use: the 32 bytes of SHA-256 become 64 lowercase hex
// digits after "sha256:", 71 characters in all.
std::string sha256Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xa7 gives 'a' and then '7'. The bytes are unsigned,
    // so the shift stays within 0 to 15.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

base::HttpResponse plain(const std::string& method, const std::string& url, const std::string& body,
                         base::Headers headers = {}) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  // Depends on the method and not on the body, so the POST that opens an upload still sends its
  // empty body.
  req.send_body = method == "PUT" || method == "POST";
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(10);
  auto resp = base::HttpDo(base::Context::Background(), req);
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : base::HttpResponse{};
}

// Pushes a minimal image (a config blob and a manifest without layers) through the registry's
// HTTP API and returns the manifest's digest.
std::string pushTinyImage(const std::string& registry, const std::string& repo) {
  // The registry is given as host and port without a scheme, and is spoken to over plain HTTP.
  const std::string base = "http://" + registry + "/v2/" + repo;
  const std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  const std::string config_digest = sha256Digest(config);
  // A blob upload takes two steps: the POST opens a session and names its address in Location,
  // then a PUT there sends the bytes along with their digest.
  auto start = plain("POST", base + "/blobs/uploads/", "");
  EXPECT_EQ(start.status, 202);
  std::string location = start.header("Location");
  // Location may be a bare path, which needs the registry's address put in front.
  if (location.starts_with("/")) location = "http://" + registry + location;
  // The session address may already carry a query, in which case the digest is joined with "&"
  // instead of "?". Escaping turns the colon of "sha256:" into %3A.
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") +
              base::QueryEscape(config_digest);
  EXPECT_EQ(plain("PUT", location, config, {{"Content-Type", "application/octet-stream"}}).status,
            201);
  // The digest and size must match the config blob exactly, and the blob goes up first because a
  // registry may refuse a manifest that names a blob it does not hold.
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      config_digest + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[]})";
  auto put = plain("PUT", base + "/manifests/latest", manifest,
                   {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}});
  EXPECT_EQ(put.status, 201) << put.body;
  // A manifest is addressed by the hash of the exact bytes sent, so the text must not be
  // reformatted between the PUT and this line.
  return sha256Digest(manifest);
}

TEST_F(DevplatformTest, DigestPresentInTheRegistrySucceeds) {
  const char* registry = std::getenv("ZEMKO_TEST_REGISTRY");
  ZEMKO_REQUIRE_PEER(registry != nullptr && *registry != '\0', "a registry (ZEMKO_TEST_REGISTRY)");
  const std::string digest = pushTinyImage(registry, "web");
  dev_.reset();
  dev_ = std::make_unique<Devplatform>(root_ + "/dev",
                                       std::vector<std::string>{"--registry", registry});
  gateway_ = dev_->origin() + gateway_.substr(gateway_.find("/gw/"));
  json last;
  auto seen = follow(
      "web",
      json::parse(deploy(R"({"target_name":"web","image_digest":")" + digest + "\"}", "").body),
      &last);
  EXPECT_EQ(seen.back(), "succeeded") << last.dump();
  // Another service runs the same image, pushed once under the first one's repository.
  seen = follow(
      "api",
      json::parse(deploy(R"({"target_name":"api","image_digest":")" + digest + "\"}", "").body),
      &last);
  EXPECT_EQ(seen.back(), "succeeded") << last.dump();
  // A digest that no repository holds fails, whatever the service.
  const std::string missing = "sha256:" + std::string(64, 'e');
  seen = follow(
      "api",
      json::parse(deploy(R"({"target_name":"api","image_digest":")" + missing + "\"}", "").body),
      &last);
  EXPECT_EQ(seen.back(), "failed") << last.dump();
}

// On a shared machine the data folder may have been made by someone else (a path under /tmp,
// say): its keys would then be theirs. Such a folder, or a key file in it that is not ours, is
// refused before anything is read or written.
TEST(DevplatformDataTest, RefusesAFolderOrKeyFileOthersControl) {
  ZEMKO_REQUIRE_PEER(!DevplatformBin().empty(), "zemko-devplatform");
  const std::string root = testing::MakeTempDir("zemko-devdata-");
  // setup receives a path that does not exist yet and prepares it; want is a piece of the error
  // text that the platform must print.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"folder of another user",
       [](const std::string& d) {
         std::filesystem::create_directories(d);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0) << "this test needs to run as root";
       },
       " belongs to another user (uid 65534); use a data folder of your own"},
      {"folder writable by others",
       [](const std::string& d) {
         // The mode of a newly made folder is cut down by the umask, so the wide mode has to be
         // set explicitly afterwards.
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0777);
       },
       " is writable by other users; use a data folder only you can write"},
      {"key file of another user",
       [](const std::string& d) {
         // The folder itself is owned by the test's user and closed to others, so only the key
         // file inside can be the cause of the refusal.
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0700);
         testing::WriteFile(d + "/jwt.key", "0123\n");
         ASSERT_EQ(::chown((d + "/jwt.key").c_str(), 65534, 65534), 0);
       },
       "data file "},
  };
  if (::geteuid() != 0) {
    // Only the owner's own modes can be set up without root.
    std::erase_if(cases, [](const Case& c) { return c.name != "folder writable by others"; });
  }
  for (const Case& c : cases) {
    // The index comes from the element's place in the vector, so c must stay a reference and not a
    // copy. Each case gets its own folder: 0, 1, 2.
    const std::string data = root + "/" + std::to_string(&c - cases.data());
    c.setup(data);
    ProcessOptions opts;
    // A platform that accepted the folder would go on serving, so the time limit keeps such a
    // failure from hanging the test.
    opts.timeout = std::chrono::seconds(20);
    ProcessResult r = testing::RunProcess({DevplatformBin(), "--data", data, "--port", "0"}, opts);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
    // No new keys may appear after a refusal. jwt.key is left out of these checks because the
    // third case puts one there itself.
    EXPECT_FALSE(std::filesystem::exists(data + "/key.pem")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(data + "/admin.key")) << c.name;
  }
  testing::RemoveAll(root);
}

// Whoever trusts the local platform's certificate (SSL_CERT_FILE) must not thereby trust
// certificates for other sites made with its key.
TEST_F(DevplatformTest, CertificateCannotVouchForOtherSites) {
  // Works for certificates and keys alike, as the reader passed in decides the type. A file that
  // cannot be opened or parsed gives null, which the assertion below catches, and the caller owns
  // the result.
  auto readPEM = [](const std::string& path, auto reader) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    return bio ? reader(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  };
  std::unique_ptr<X509, decltype(&X509_free)> ca(readPEM(dev_->cert(), PEM_read_bio_X509),
                                                 X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      readPEM(root_ + "/dev/key.pem", PEM_read_bio_PrivateKey), EVP_PKEY_free);
  ASSERT_TRUE(ca && key);
  // Zero means the certificate may not act as an authority; OpenSSL has several nonzero answers
  // for the kinds that may.
  EXPECT_EQ(X509_check_ca(ca.get()), 0);

  // A certificate for another site, issued in the local platform's name with its key.
  std::unique_ptr<X509, decltype(&X509_free)> forged(X509_new(), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> forged_key(EVP_EC_gen("P-256"),
                                                                 EVP_PKEY_free);
  X509* f = forged.get();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(f, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(f), 7);
  // Valid from a minute ago until an hour from now, so the dates cannot be why verification fails.
  X509_gmtime_adj(X509_getm_notBefore(f), -60);
  X509_gmtime_adj(X509_getm_notAfter(f), 3600);
  X509_set_pubkey(f, forged_key.get());
  // Without alternative names in the certificate, OpenSSL matches the host against this common
  // name, so the name check would pass and cannot hide the result wanted here.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(f), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bank.example"), -1, -1, 0);
  // OpenSSL looks for an issuer by name, so this must equal the platform certificate's subject for
  // the two to be linked.
  X509_set_issuer_name(f, X509_get_subject_name(ca.get()));
  // Signing comes last because the signature covers all the fields set above. It returns the
  // signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(f, key.get(), EVP_sha256()), 0);

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference, so ca still frees its own and stays usable below.
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  X509_STORE_CTX_init(vctx.get(), store.get(), f, nullptr);
  // Set after the init call, which sets up the context's parameters afresh.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(vctx.get()), "bank.example", 0);
  EXPECT_NE(X509_verify_cert(vctx.get()), 1)
      << "a certificate signed with the local platform's key verified";

  // The platform's own certificate still verifies for the loopback address it serves.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> own(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // A context serves one verification, hence a second one. It shares the store, so success here
  // shows that the refusal above was not due to a broken store.
  X509_STORE_CTX_init(own.get(), store.get(), ca.get(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(own.get()), "127.0.0.1");
  EXPECT_EQ(X509_verify_cert(own.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(own.get()));
}

}  // namespace
}  // namespace zemko::e2e
