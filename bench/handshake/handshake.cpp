// Full against resumed TLS handshakes of the agent's own client, against a running central
// service. Each round is what a run's first request costs once libcurl is loaded: a new client
// (so a new connection), its ticket files loaded, and one health request. "full" starts every
// round from an empty ticket directory; "resumed" keeps the directory, so each round resumes
// the session whose ticket the round before stored, as the next run of the agent does.
//
//   vela_handshake CA_BUNDLE HEALTH_URL [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "central/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// One round in a fresh client; the request's wall time in milliseconds, or a negative number
// when it failed.
double round(const std::string& ca, const std::string& ticketDir, const std::string& url) {
  vela::CentralClient client(ca, ticketDir);
  client.loadTickets();
  vela::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  auto start = Clock::now();
  auto answer = client.send(request);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer || answer->status != 200) return -1;
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CA_BUNDLE HEALTH_URL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string ca = argv[1], url = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;

  char pattern[] = "/tmp/vela-handshake-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  const auto kept = (dir / "kept").string(), empty = (dir / "empty").string();
  std::filesystem::create_directories(kept);

  // Loads libcurl and leaves the first ticket, neither counted.
  if (round(ca, kept, url) < 0) {
    std::fprintf(stderr, "%s: no answer\n", url.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::vector<double> full, resumed;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(empty);
    std::filesystem::create_directories(empty);
    full.push_back(round(ca, empty, url));
    resumed.push_back(round(ca, kept, url));
  }
  std::filesystem::remove_all(dir);
  if (std::count_if(full.begin(), full.end(), [](double ms) { return ms < 0; }) > 0 ||
      std::count_if(resumed.begin(), resumed.end(), [](double ms) { return ms < 0; }) > 0) {
    std::fprintf(stderr, "%s: a request failed\n", url.c_str());
    return 1;
  }
  const double f = median(full), r = median(resumed);
  std::printf("handshake + health   full %.2f ms, resumed %.2f ms (medians of %d), resumed/full %.2f\n",
              f, r, rounds, r / f);
  return 0;
}
