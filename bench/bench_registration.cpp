// Wall time of one registration on this host: the authentication probes, the host facts and
// profile (real commands), the cloud probes and the registration request, against loopback
// endpoints. Two hosts: one whose metadata services accept connections and never answer (the
// link-local address of a host outside any cloud that drops packets: every cloud probe runs to
// its time limit), and one whose metadata service answers at once, as on AWS.
// The random start-up pauses are left out; they add 0 to 2 seconds per endpoint.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "common/console.h"
#include "enroll/registration.h"

namespace {

// A loopback HTTP server with fixed answers per path.
class Endpoint {
 public:
  explicit Endpoint(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::map<std::string, std::string> answers_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Accepts connections into its backlog and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void registerOnce(benchmark::State& state, const std::string& metadataAddr,
                  const std::string& gcpHost) {
  Endpoint api({{"/vla/v3x/auth/health", "auth|b|ok"},
                {"/vla/v3x/health", "x"},
                {"/vla/v3x/auth/register",
                 R"({"server_id_ext":"srvB1","ingestkey_main":"km","ingestkey_back":"kb","short_code":"C"})"}});
  vela::BuildSettings settings;
  const std::string url = "http://" + api.address() + "/vla/v3x/ingest";
  settings.regions.push_back({"br", url + ";" + url + ";" + url, "https://panel.test", "", ""});
  vela::RegionCatalogue catalogue(settings);
  settings.metadataAddr = metadataAddr;
  settings.gcpMetadataHost = gcpHost;
  const std::string dir = std::filesystem::temp_directory_path() / "vela-bench-registration";
  std::filesystem::create_directories(dir);

  vela::SystemProcessRunner runner;
  for (auto _ : state) {
    vela::EnrollPlatform platform =
        vela::systemEnrollPlatform(runner, settings, catalogue, dir + "/pg_vela.toml", false);
    platform.jitter = [](int, int) {};
    vela::RunContext ctx;
    std::cout.flush();
    auto key = vela::enrollHost(ctx, platform);
    if (!key) state.SkipWithError(key.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}

void BM_RegistrationMetadataDropsPackets(benchmark::State& state) {
  Silent linkLocal, google;
  registerOnce(state, linkLocal.address(), google.address());
}
BENCHMARK(BM_RegistrationMetadataDropsPackets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RegistrationMetadataOnLoopback(benchmark::State& state) {
  Endpoint aws({{"/latest/meta-data/ami-id", "ami-0abc"},
                {"/latest/dynamic/instance-identity/document", R"({"accountId":"1"})"},
                {"/latest/meta-data/instance-type", "t3.micro"},
                {"/latest/meta-data/placement/region", "sa-east-1"}});
  registerOnce(state, aws.address(), aws.address());
}
BENCHMARK(BM_RegistrationMetadataOnLoopback)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
