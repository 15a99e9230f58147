// A region whose three ingest endpoints are loopback servers, for the enrollment tests that need
// answers the reference service never gives (refused values, broken bodies, one endpoint down),
// and an enrollment platform over a scratch directory, a scripted runner and quiet metadata
// addresses. Pauses are recorded instead of slept.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "enroll/enroll_test_util.h"
#include "enroll/path_server.h"
#include "enroll/registration.h"
#include "ha/loopback.h"
#include "support/collect_env.h"

namespace vela::enroll_test {

class FakeRegion {
 public:
  // Endpoints marked down are ports where nothing listens.
  explicit FakeRegion(std::array<bool, 3> up = {true, true, true})
      : up_(up), catalogue_(settings()) {}

  testing::PathServer& api(int position) { return api_[static_cast<size_t>(position - 1)]; }
  const RegionCatalogue& catalogue() const { return catalogue_; }
  std::string base(int position) {
    return apiBaseOf(catalogue_.lookup("br").APIURLs[static_cast<size_t>(position - 1)]);
  }

  // Every endpoint: authentication health `status` with `body`.
  void authHealth(int status, const std::string& body) {
    for (auto& server : api_) server.on("/vla/v3x/auth/health", status, body);
  }
  // Registration on every endpoint: the answer given, the request recorded.
  void registerAnswer(int status, const std::string& body) {
    for (auto& server : api_) server.on("/vla/v3x/auth/register", status, body);
  }
  std::vector<testing::SeenRequest> registrations() {
    std::vector<testing::SeenRequest> all;
    for (auto& server : api_) {
      for (auto& r : server.seen("/vla/v3x/auth/register")) all.push_back(r);
    }
    return all;
  }

 private:
  BuildSettings settings() {
    BuildSettings s;
    std::string urls;
    for (size_t i = 0; i < api_.size(); ++i) {
      if (!urls.empty()) urls += ";";
      urls += (up_[i] ? api_[i].baseURL() : testing::closedPortURL()) + "/vla/v3x/ingest";
    }
    for (const char* code : {"br", "au", "ca", "eu"}) {
      s.regions.push_back({code, urls, std::string("https://panel.") + code + ".test",
                           "https://admin.test", "https://dl.test/pg_vela/latest"});
    }
    return s;
  }

  std::array<testing::PathServer, 3> api_;
  std::array<bool, 3> up_;
  RegionCatalogue catalogue_;
};

inline const std::string kMachineID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// An enrollment over `dir` (settings file, identity file and file-system root at once).
struct TestEnrollment {
  TestEnrollment(FakeRegion& region, const testing::ScratchDir& dir)
      : platform(std::make_shared<EnrollPlatform>(EnrollPlatform{
            .host = HostEnv{.runner = runner},
            .catalogue = region.catalogue(),
            .settingsPath = dir.file("pg_vela.toml"),
            .supportURL = "https://support.example.test",
        })) {
    runner.serve("hostname", "db-01\n").serve("hostname -I | awk '{print $1}'", "10.0.0.5\n");
    std::filesystem::create_directories(dir.path() + "/etc");
    writeFile(dir.path() + "/etc/machine-id", kMachineID + "\n");
    platform->host.fs = FileSystem(dir.path());
    std::string closed = testing::closedPortURL().substr(std::string("http://").size());
    platform->host.metadataAddr = closed;
    platform->host.gcpMetadataHost = closed;
    platform->host.hostname = [] { return std::string("db-01"); };
    auto base = std::make_shared<ReachableAPIBase>("");
    platform->apiBase = [base](const RegionConfig& r) { return (*base)(r); };
    platform->jitter = [this](int low, int high) { jitters.push_back({low, high}); };
    platform->sleep = [this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); };
  }

  testing::ScriptedRunner runner;
  std::shared_ptr<EnrollPlatform> platform;
  std::vector<std::pair<int, int>> jitters;
  std::vector<int> sleeps;
};

inline std::string registerBody(const std::string& serverID, const std::string& mainKey,
                                const std::string& backKey, const std::string& shortCode) {
  nlohmann::json answer = {{"server_id_ext", serverID}, {"ingestkey_main", mainKey},
                           {"ingestkey_back", backKey}, {"short_code", shortCode},
                           {"claim_url", "https://elsewhere.test/claim"}, {"status", "orphan"}};
  return answer.dump();
}

}  // namespace vela::enroll_test
