// Values fixed when the agent is built: the hosts of every region, the internal endpoint, the
// support address, the payload passphrase, the release key, the customer backup collector's
// values and the CA bundle.
//
// They reach the code as this plain record, so tests can hand other values to any module
// without a rebuild. None of them is ever printed.
#pragma once

#include <string>
#include <vector>

namespace vela {

struct RegionHosts {
  std::string code;
  std::string apiURLs;  // ';'-separated, in channel order
  std::string panelURL;
  std::string adminURL;
  std::string downloadURL;
};

struct BuildSettings {
  std::vector<RegionHosts> regions;
  std::string internalIngestURL;
  std::string supportURL;
  std::string payloadPassphrase;
  std::string releaseKey;  // armored public key, empty when the build named none
  std::string releaseKeyFingerprint;
  std::string backupHost;
  std::string backupStanzas;
  std::string backupRepoDir;
  std::string caBundle;  // empty: the system trust store
  bool plainHTTPFallback = false;  // retry a failed HTTPS attempt over plain HTTP
  std::string metadataAddr;        // link-local cloud metadata service
  std::string gcpMetadataHost;     // Google Cloud's metadata host name
  // Bounds of the spool of payloads kept through an outage of the central API (newest kept).
  size_t spoolMaxPayloads = 60;
  size_t spoolMaxBytes = size_t{8} << 20;
};

// The values this binary was built with.
const BuildSettings& builtSettings();

}  // namespace vela
