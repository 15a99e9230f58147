/*
 * Replaces the installed executable with a signed release and goes back to the old one when the
 * new one does not start. `doSelfUpdate` drives it in a fixed order: package ownership, lock,
 * version comparison, download, signature check, backup, replacement, trial start. The new,
 * signature and backup files sit beside the executable, so the swaps are renames within one
 * directory. The lock is held until the procedure returns and keeps a second run away from those
 * files. The remote version is shared with the audit helper, which reads it when a record is
 * written.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/names.h"
#include "base/text.h"
#include "common/console.h"
#include "common/run_context.h"
#include "update/audit_log.h"
#include "update/package_owner.h"
#include "update/signature.h"
#include "update/updater.h"

namespace vela {

namespace {

// Display text for the console and the audit record; the signature check itself compares the key's
// fingerprint.
constexpr const char* kSignerName = "Dudidozizu Release Signing";
constexpr const char* kLockFile = "pg_vela-update.lock";

// Takes a string, not a char, because a box-drawing character is three bytes in UTF-8: 72 columns
// make 216 bytes.
std::string rule(const char* piece) {
  std::string line;
  for (int i = 0; i < 72; ++i) line += piece;
  return line;
}

// Reads errno at the moment of the call, so take the text before any other system call can change
// it.
std::string errnoText() { return std::strerror(errno); }

// The result is ignored because cleanup paths also name files that may never have been created.
void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail("rename " + from + " " + to + ": " + errnoText());
  }
  return {};
}

// Held for the whole procedure. The file stays in place: removing it would let a third run lock
// a new file while the second still holds the old one.
class UpdateLock {
 public:
  // Closing the descriptor releases the lock, so every return from the procedure frees it.
  ~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  enum class Outcome { Held, Busy, Failed };
  Outcome acquire(const std::string& path) {
    // O_CLOEXEC keeps gpg and the trial start from inheriting the descriptor, which would hold the
    // lock beyond this run. O_NOFOLLOW refuses a symbolic link at the lock's path.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error_ = "open " + path + ": " + errnoText();
      return Outcome::Failed;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::Held;
    if (errno == EWOULDBLOCK) return Outcome::Busy;
    error_ = "lock " + path + ": " + errnoText();
    return Outcome::Failed;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The version a started executable names on its "PG Velo v" line: the first word there that
// begins with "v", without the "v". Empty when there is none or it does not look like a version.
std::string versionFromOutput(std::string_view output) {
  // Example: "PG Velo v2.4.1 linux" gives "2.4.1". The test for "v" is case-sensitive, so "Velo"
  // is passed over. Only the first matching line counts.
  for (const auto& line : split(output, '\n')) {
    if (line.find("PG Velo v") == std::string::npos) continue;
    for (const auto& word : fields(line)) {
      if (startsWith(word, "v")) {
        std::string version = word.substr(1);
        return plausibleVersion(version) ? version : "";
      }
    }
    return "";
  }
  return "";
}

}  // namespace

// The answer is complete in memory before the destination is opened, so a failed fetch leaves an
// existing file untouched. A failed write can leave a partial file, which the caller removes.
Status Updater::downloadFile(const std::string& url, const std::string& destination) {
  auto answer = fetch(url, platform_.limits.download, platform_.limits.maxDownloadBytes);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(sprintf("HTTP %ld", answer->status));
  // A body that did not arrive whole (cut off, too large, too slow) is never written.
  if (answer->bodyError) return fail(*answer->bodyError);

  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail("open " + destination + ": " + errnoText());
  const std::string& body = answer->body;
  size_t done = 0;
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round starts at
  // offset 4.
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = errnoText();
      ::close(fd);
      return fail("write " + destination + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so a failure here means the file
  // may be incomplete.
  if (::close(fd) != 0) return fail("close " + destination + ": " + errnoText());
  return {};
}

// False covers failures and also a run skipped because another holds the lock. True needs an
// up-to-date version, or an installed update whose audit record was written.
bool Updater::doSelfUpdate(std::string_view tag) {
  const std::string T(tag);
  const std::string heavy = rule("═");
  const std::string light = rule("─");
  auto line = [&T](const std::string& text) { out(T + text + "\n"); };
  // Its text promises an unchanged binary, so call it only while the old executable is at its own
  // path, or after it has been put back there.
  auto abort = [&](const std::string& reason) {
    out(T + " " + heavy + "\n");
    out(T + " ❌ Upgrade aborted. Binary unchanged. (" + reason + ")\n");
    out(T + " " + heavy + "\n\n");
    return false;
  };
  // Used as the abort reason where a preceding line has already printed the details, or where the
  // executable's path is unknown.
  const std::string ownVersionReason = std::string("v") + kVersion;

  // dpkg owns a packaged executable; replacing it here would fight the next package upgrade.
  if (auto package = owningPackage(platform_.runner, platform_.exePath)) {
    out("\n" + T + " " + heavy + "\n");
    line("   Package manager : " + *package + " owns " + platform_.exePath);
    line("   Upgrade with    : " + packageUpgradeCommand(*package));
    return abort("managed by the package manager");
  }

  // Two runs of different bands may order an update in the same minute; the second one leaves
  // the executable and the transient files to the first.
  UpdateLock lock;
  // An unknown path takes no lock; the run can still compare versions but aborts before it writes
  // any file.
  if (!platform_.exePath.empty()) {
    std::string lockPath = directoryOf(platform_.exePath) + "/" + kLockFile;
    switch (lock.acquire(lockPath)) {
      case UpdateLock::Outcome::Held: break;
      case UpdateLock::Outcome::Busy:
        // Does not go through `abort`, since the run holding the lock may be replacing the binary
        // right now.
        line(std::string(" Another update is in progress (") + kLockFile + " is held); skipping this one.");
        return false;
      case UpdateLock::Outcome::Failed: return abort(lock.error());
    }
  }

  auto base = resolveDownloadBase();
  if (!base) return abort(base.error().message());
  // The base is empty when no -source is given and no mirrors are configured.
  if (base->empty()) return abort("download URL nao configurada para a regiao " + ctx_.regionCode);
  auto sources = updateSources();
  const std::string source = sources.empty() ? "" : sources.front();

  out("\n" + T + " " + heavy + "\n");
  line(" Checking for updates...");
  line("   Timestamp       : " + rfc3339Local(platform_.clock()));
  line("   Source          : " + source);

  // Empty on any failure. That does not stop the run: the release is then fetched without a
  // comparison.
  std::string remote = remoteVersion(*base + "/pg_vela.version");
  line(std::string("   Current version : ") + kVersion);
  if (!remote.empty()) {
    // Tests equality, not order: with 2.1 installed, a remote 2.0 counts as different and is
    // applied too.
    if (remote == kVersion) {
      line("   Remote version  : " + remote);
      line("   Already up to date. Nothing to do. ✅");
      out(T + " " + heavy + "\n\n");
      return true;
    }
    line("   Remote version  : " + remote + " ← new available");
    line(std::string("   Applying upgrade: ") + kVersion + " → " + remote);
  } else {
    line("   Remote version  : (unknown — checking anyway)");
  }

  const std::string& exe = platform_.exePath;
  if (exe.empty()) return abort(ownVersionReason);
  const std::string newFile = exe + ".new";
  const std::string sigFile = exe + ".sig.tmp";
  const std::string bakFile = exe + ".bak";
  // A record that cannot be written is said on the console and fails the result: the log is
  // what an operator audits afterwards.
  bool auditWritten = true;
  // Captures `remote` by reference, so a version learned later from the new executable still
  // reaches the final record.
  auto audit = [&](const char* result, const std::string& details) {
    Status written =
        writeUpdateAudit(exe, platform_.clock(),
                         {.result = result, .from = kVersion, .to = remote, .host = systemHostName(),
                          .server = ctx_.serverID, .source = source, .details = details});
    if (!written) {
      line("   Audit log       : ❌ FAILED  (" + written.error().message() + ")");
      auditWritten = false;
    }
  };

  out(T + " " + light + "\n");
  bool downloaded = false;
  for (const auto& url : sources) {
    auto start = std::chrono::steady_clock::now();
    if (auto got = downloadFile(url, newFile); !got) {
      line("   Download binary : ❌ FAILED  (" + got.error().message() + ")");
      removeFile(newFile);
      continue;
    }
    double seconds = secondsSince(start);
    std::string size;
    if (struct stat st; ::stat(newFile.c_str(), &st) == 0) size = " (" + formatBytes(st.st_size) + ")";
    line("   Download binary : ✅ OK" + size + sprintf("  (%.2fs)", seconds));
    if (auto sig = downloadFile(url + ".asc", sigFile); !sig) {
      line("   Download signat.: ❌ FAILED  (" + sig.error().message() + ")");
      // The executable goes too, so a signature from the next source is never paired with a file
      // from this one.
      removeFile(newFile);
      removeFile(sigFile);
      continue;
    }
    line("   Download signat.: ✅ OK");
    downloaded = true;
    break;
  }
  if (!downloaded) {
    removeFile(newFile);
    removeFile(sigFile);
    return abort(ownVersionReason);
  }

  // Verification comes before the file is made executable or moved, so a rejected download never
  // reaches the executable's path.
  ReleaseKey key{platform_.releaseKey, platform_.releaseKeyFingerprint};
  if (auto verified = verifyGPGSignature(platform_.runner, key, newFile, sigFile, platform_.limits.gpg);
      !verified) {
    line("   Verify signature: ❌ FAILED  (" + verified.error().message() + ")");
    audit("FAIL", "signature verification FAILED: " + verified.error().message());
    removeFile(newFile);
    removeFile(sigFile);
    return abort(ownVersionReason);
  }
  line(std::string("   Verify signature: ✅ OK  (") + kSignerName + ")");

  // Renaming works while the old executable is running, because the process keeps its file under
  // the new name. An older backup is overwritten. Until the replacement succeeds, this backup is
  // the only copy to restore from.
  if (auto moved = renameFile(exe, bakFile); !moved) {
    line("   Backup binary   : ❌ FAILED  (" + moved.error().message() + ")");
    removeFile(newFile);
    removeFile(sigFile);
    return abort(ownVersionReason);
  }
  line("   Backup binary   : ✅ OK  (pg_vela.bak)");

  // The download was created without execute permission, so the mode is set before the file takes
  // the final path; if that fails, the rename is skipped.
  Status replaced = ::chmod(newFile.c_str(), 0755) == 0
                        ? renameFile(newFile, exe)
                        : Status(fail("chmod " + newFile + ": " + errnoText()));
  if (!replaced) {
    line("   Replace binary  : ❌ FAILED  (" + replaced.error().message() + ")");
    Status restored = renameFile(bakFile, exe);
    removeFile(newFile);
    removeFile(sigFile);
    if (restored) return abort(ownVersionReason);
    // The executable path may now name nothing: the previous executable is only at ".bak".
    line("   Restore binary  : ❌ FAILED  (" + restored.error().message() + ")");
    audit("FAIL", "replace failed: " + replaced.error().message() +
                      "; restore FAILED: " + restored.error().message());
    // `abort` would claim an unchanged binary, so this branch prints its own text with the
    // backup's path.
    out(T + " " + heavy + "\n");
    out(T + " ❌ Upgrade aborted. Binary NOT restored: the previous executable is " + bakFile +
        "\n");
    out(T + " " + heavy + "\n\n");
    return false;
  }
  line("   Replace binary  : ✅ OK");

  // The new executable must start; a hung one counts as not starting.
  ProcessOptions validation;
  validation.timeout = platform_.limits.validate;
  // Covers both a program that could not be run and one that ended badly. The captured output is
  // read below for the version.
  auto started = platform_.runner.run({exe, "-help"}, validation);
  if (!started || !started->ok()) {
    line("   Validate binary : ❌ FAILED  (binary did not start)");
    // One rename puts the backup over the failed executable, so the new file needs no separate
    // removal.
    Status restored = renameFile(bakFile, exe);
    removeFile(sigFile);
    if (restored) {
      line("   Rollback binary : ✅ OK  (restored from pg_vela.bak)");
    } else {
      line("   Rollback binary : ❌ FAILED  (" + restored.error().message() + ")");
    }
    out(T + " " + heavy + "\n");
    if (restored) {
      out(T + " ⚠️  Upgrade failed. Rolled back to v" + kVersion + ".\n");
    } else {
      out(T + " ❌ Upgrade failed. Rollback FAILED: the previous executable is " + bakFile + "\n");
    }
    out(T + " " + heavy + "\n\n");
    audit("FAIL", restored ? "new binary failed to validate, rolled back"
                           : "new binary failed to validate, rollback FAILED: " +
                                 restored.error().message());
    return false;
  }
  // Informational only: an executable that starts but names no version still passes.
  std::string found = versionFromOutput(started->out);
  line(found.empty() ? "   Validate binary : ✅ OK" : "   Validate binary : ✅ OK  (v" + found + ")");

  // The backup goes only after the trial start has succeeded; from here on there is nothing to
  // roll back to.
  removeFile(bakFile);
  removeFile(sigFile);
  out(T + " " + heavy + "\n");
  // Must precede the audit call. With no version file and a new executable reporting 2.4.1, both
  // the message and the record name 2.4.1.
  if (remote.empty()) remote = found;
  if (!remote.empty() && remote != kVersion) {
    line(std::string(" ✅ Updated ") + kVersion + " → " + remote);
  } else {
    line(" ✅ Update complete.");
  }
  audit("OK", std::string("signature verified (") + kSignerName + ")");
  out(T + " " + heavy + "\n\n");
  // False here means only that the audit record is missing; the new executable stays installed.
  return auditWritten;
}

}  // namespace vela
