// Action 1 of the control tool: upgrades the installation to the version of -v from the
// repository of -r. Downloads the package and its checksum, checks the SHA-256, unpacks it
// with bin/miniunz, runs the package's refitter and cleans up, reporting each step as a
// progress line. One instance per process (Singleton<Upgrader>); main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/sock_address.h"

namespace agent {

class Upgrader {
 public:
  // 0 when the upgrade ran to its end, was not needed or not allowed; -1 on a failure.
  int Run();

  // Makes the download and backup directories and copies the configured proxies. Always 0.
  int Init();
  // The installed daemon's version: the second colon-separated field of what bin/tesserad -v
  // prints, trimmed; empty when unreadable, "not permit" when the command was refused.
  std::string GetCurrentVersion();
  // "tesserad_update-" + version + "-" + platform tag + ".zip", and the repository URL + "/"
  // + that name.
  std::string GetPackageName();
  std::string GetPackageUrl();
  // Fetches url into path: directly without proxies, else through each proxy in a random
  // order until one succeeds. 0 or -1.
  int Download(const std::string& url, const std::string& path);
  // Unpacks the package in the download directory. 0, or -1 when refused or not started.
  int Extract();
  // Runs the unpacked refitter and reports its output. 0, or -1 when it is missing or could
  // not be run.
  int CallRefitter();
  int RemoveDownloadDir();
  int RemoveTmpFiles();

  // A target version this tool accepts: letters, digits, dots and dashes, beginning with a
  // letter or digit, without "..", at most 64 characters.
  static bool IsPlainVersion(const std::string& version);
  // A repository the package may come from: an https URL.
  static bool IsHttpsUrl(const std::string& url);

 private:
  // One download attempt of package and checksum, verified: true when the package matches.
  bool TryDownload(int attempt);
  // Logs and reports a step's failure, removes the download directory; -1.
  int Fail(const char* what);
  std::string UnpackedDir();

  std::string download_dir_;
  std::string backup_dir_;
  std::vector<common::SockAddress> proxies_;
};

}  // namespace agent
