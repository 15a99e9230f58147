// The run context: the one record of a run's state that every subsystem reads and updates.
//
// One process performs one run, on one thread, so the context needs no lock. It is created by
// the entry point and handed by reference to the modules that need it; nothing else is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vela {

inline constexpr const char* kProgramName = "pg_vela";
inline constexpr const char* kVersion = "3.16.131";

using SteadyTime = std::chrono::steady_clock::time_point;

// Seconds between two instants, as the agent prints durations.
inline double secondsSince(SteadyTime start, SteadyTime end = std::chrono::steady_clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

struct MetricTime {
  std::string Name;  // the metric name as listed
  double Time = 0;   // seconds
  bool Success = false;
};

struct RunContext {
  SteadyTime collectionStart = std::chrono::steady_clock::now();

  std::string regionCode = "br";
  bool regionKnown = false;
  std::string displayLanguage = "en";

  bool verbose = false;
  bool pgAvailable = false;
  bool localOnly = false;
  bool sendToAPI = true;
  bool internalMode = false;
  bool claimPending = false;

  std::string psqlPathFlag;
  std::string psqlPath;

  std::string ingestKey;
  std::string ingestKeyBack;
  int activeKeySlot = 1;  // 1: main key, 2: backup key
  std::string acceptedIngestKey;

  std::string localIP;
  std::string hostName;
  std::string configPath;

  std::string apiURL;
  std::vector<std::string> endpoints;
  std::string traceID;
  std::string pendingCommand;
  std::string apiVersion;
  std::string apiRegion;
  int64_t serverTimeMs = 0;
  int64_t healthRttMs = 0;

  std::string pgVersion;
  // The server's server_version_num (150004 for 15.4), 0 while unknown. Read once per run with
  // the version; statements that differ between major versions choose by it.
  int pgVersionNum = 0;
  std::string payloadHash;
  std::string ackID;
  std::string serverID;
  std::string claimURL;
  std::string emailFlag;
  std::string updateSource;
  std::chrono::milliseconds ingestTimeout{0};

  std::vector<std::string> failedMetrics;
  std::vector<MetricTime> metricTimes;
  int64_t attemptedCount = 0;
  int64_t successCount = 0;
  int64_t failureCount = 0;
  int64_t queryCount = 0;
  double slowestSeconds = 0;
};

// Display language that follows a region code: "br" speaks Brazilian Portuguese, the others
// English in their own variant; anything unknown falls back to plain "en".
std::string languageForRegion(std::string_view regionCode);

}  // namespace vela
