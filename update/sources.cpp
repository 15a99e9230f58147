/*
 * Chooses where updates come from and decides when the periodic check starts one. The download
 * base is settled once, from the operator's source, a regional mirror or a race between mirrors,
 * and the version and executable URLs are built on it. Race threads share a result queue with the
 * reader and are kept in the updater, whose destructor joins them. All requests use the same
 * transport, with a time limit and a size cap.
 */
#include "update/updater.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/run_context.h"
#include "base/text.h"

namespace vela {

namespace {

constexpr size_t kMaxVersionBytes = 64 * 1024;

// Results of the mirror probes, in the order they finished. Every probe adds exactly one entry,
// so no probe ever waits for the reader.
struct ProbeResults {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> results;

  // Notifies after unlocking, so the woken reader does not block on the mutex. One notification is
  // enough because a single thread reads.
  void put(std::string result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(std::move(result));
    }
    ready.notify_one();
  }
  // Waits without a time limit, so it must not be called more often than there are probes.
  std::string take() {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [this] { return !results.empty(); });
    std::string result = std::move(results.front());
    results.pop_front();
    return result;
  }
};

}  // namespace

// "1.10.2" passes; "v1.10.2" and ".5" do not. Only the characters are checked, so "1..2" passes as
// well.
bool plausibleVersion(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (text.front() < '0' || text.front() > '9') return false;
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

Status checkSourceURL(std::string_view url, bool plainHTTPAllowed) {
  // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("-source refused: the URL holds blanks or control characters");
  }
  // The prefix is 8 characters long, so at least one more must follow.
  if (startsWith(url, "https://") && url.size() > 8) return {};
  if (plainHTTPAllowed && startsWith(url, "http://") && url.size() > 7) return {};
  return fail(plainHTTPAllowed ? "-source refused: only https:// or http:// URLs are accepted"
                               : "-source refused: only https:// URLs are accepted");
}

// The context and the platform's runner are held by reference and must outlive the updater.
Updater::Updater(UpdatePlatform platform, UpdateSettings settings, RunContext& ctx)
    : platform_(std::move(platform)), settings_(std::move(settings)), ctx_(ctx) {}

Updater::~Updater() {
  // Destroying a thread that is still joinable would terminate the process.
  for (auto& probe : probes_) {
    if (probe.joinable()) probe.join();
  }
}

Result<HttpResponse> Updater::fetch(const std::string& url, std::chrono::milliseconds timeout,
                                    size_t maxBytes) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.maxBodyBytes = maxBytes;
  request.caBundle = platform_.caBundle;
  return platform_.http(request);
}

// Looks at the status alone; the version text is not read.
bool Updater::mirrorReachable(const std::string& baseURL) {
  auto answer = fetch(baseURL + "/pg_vela.version", platform_.limits.mirrorProbe, kMaxVersionBytes);
  return answer && answer->status == 200;
}

std::string Updater::fastestMirror() {
  const auto& mirrors = platform_.mirrors;
  if (mirrors.empty()) return "";
  // Shared with the threads because this function returns at the first success, while slower
  // probes still have results to add.
  auto results = std::make_shared<ProbeResults>();
  HttpRequest request;
  request.timeout = platform_.limits.mirrorProbe;
  request.maxBodyBytes = kMaxVersionBytes;
  request.caBundle = platform_.caBundle;
  for (const auto& mirror : mirrors) {
    // Each thread works on its own copies, so it touches neither the updater nor another probe's
    // request.
    probes_.emplace_back([results, request, http = platform_.http, base = mirror.baseURL]() mutable {
      request.url = base + "/pg_vela.version";
      auto answer = http(request);
      results->put(answer && answer->status == 200 ? base : std::string());
    });
  }
  // Failed probes deliver an empty string, so each one is counted: if two fail and the third
  // answers, the third round returns it.
  for (size_t i = 0; i < mirrors.size(); ++i) {
    std::string first = results->take();
    if (!first.empty()) return first;
  }
  return mirrors.front().baseURL;
}

Result<std::string> Updater::resolveDownloadBase() {
  if (baseResolved_) return base_;
  // Set before the work, so a refused source is remembered as an error and not checked again.
  baseResolved_ = true;
  if (!ctx_.updateSource.empty()) {
    if (auto accepted = checkSourceURL(ctx_.updateSource, platform_.plainHTTPAllowed); !accepted) {
      base_ = fail(accepted.error());
      return base_;
    }
    std::string base = ctx_.updateSource;
    // "/dl/pg_vela" becomes "/dl", so that the version file is looked up beside the executable.
    if (endsWith(base, "/pg_vela")) base.resize(base.size() - std::string_view("/pg_vela").size());
    base_ = base;
    return base_;
  }
  std::string strategy = settings_.downloadStrategy ? settings_.downloadStrategy() : "region";
  if (ctx_.regionKnown && strategy != "fastest" && !platform_.mirrors.empty()) {
    const Mirror* regional = nullptr;
    // The first match wins: the run's own region, then "br", then whichever mirror is listed
    // first.
    for (const auto* code : {ctx_.regionCode.c_str(), "br"}) {
      for (const auto& m : platform_.mirrors) {
        if (!regional && m.code == code) regional = &m;
      }
    }
    if (!regional) regional = &platform_.mirrors.front();
    if (mirrorReachable(regional->baseURL)) {
      base_ = regional->baseURL;
      return base_;
    }
  }
  // Also reached when the regional mirror did not answer; it takes part in the race again.
  base_ = fastestMirror();
  return base_;
}

std::vector<std::string> Updater::updateSources() {
  // Returned unchecked; the URL check is in `resolveDownloadBase`, which `doSelfUpdate` calls
  // first.
  if (!ctx_.updateSource.empty()) return {ctx_.updateSource};
  auto base = resolveDownloadBase();
  if (!base || base->empty()) return {};
  return {*base + "/" + kPlatformExecutable};
}

std::string Updater::remoteVersion(const std::string& url) {
  auto answer = fetch(url, platform_.limits.versionFile, kMaxVersionBytes);
  // A body cut off after "2.1" of "2.10" would still look like a version, hence the test for a
  // body error.
  if (!answer || answer->status != 200 || answer->bodyError) return "";
  std::string version(trimSpace(answer->body));
  return plausibleVersion(version) ? version : "";
}

void Updater::checkVersionAndUpdate() {
  // Without the executable's path no update could be installed; asking the mirror is pointless.
  if (platform_.exePath.empty()) return;
  // A missing function counts as enabled.
  if (settings_.autoUpdate && !settings_.autoUpdate()) return;
  auto now = platform_.clock();
  // Without a stored time the epoch is used, which makes the check due.
  auto last = settings_.lastCheck ? settings_.lastCheck()
                                  : std::chrono::system_clock::time_point{};
  // A record in the future (a clock that was once set ahead) must not stop the checks for good.
  if (last <= now && now - last < std::chrono::hours(24)) return;

  auto base = resolveDownloadBase();
  if (!base || base->empty()) return;
  auto answer = fetch(*base + "/" + kPlatformExecutable + ".version", platform_.limits.versionFile,
                      kMaxVersionBytes);
  if (!answer) return;  // no answer: not recorded, the next run tries again
  std::string remote = answer->status == 200 ? std::string(trimSpace(answer->body)) : "";
  // Recorded before the update is tried, so a failed update also waits a day for the next check.
  // An answer with another status is recorded too.
  if (settings_.recordCheck) settings_.recordCheck(now);
  if (!plausibleVersion(remote) || remote == kVersion) return;

  out(sprintf(i18n("upd_new_version", ctx_.displayLanguage).c_str(), remote.c_str(), kVersion) +
      "\n");
  doSelfUpdate("[UPDT]");
}

}  // namespace vela
