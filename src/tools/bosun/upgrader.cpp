/*
 * Upgrades an installed agent: it fetches a zip package and its checksum, compares the SHA-256,
 * unpacks the package and starts the refitter program found inside. Run drives these steps in a
 * fixed order, and a failed download, extraction or refitter call ends the run through Fail. Init
 * has to come before them, because it sets the directories and the proxy list they read. The steps
 * hand their work on through files in the download directory, whose names are derived from the
 * target version. Progress lines go to the ServerSender, details to the local log.
 */
#include "tools/bosun/upgrader.h"

#include <apr_time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/config.h"
#include "common/constants.h"
#include "common/http_client.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/run_command.h"
#include "common/scoped_handle.h"
#include "common/sha256.h"
#include "common/singleton.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "tools/bosun/ctl_options.h"
#include "tools/bosun/server_sender.h"

namespace agent {

namespace {

constexpr int kDownloadAttempts = 3;
constexpr apr_interval_time_t kRetryPauseUs = 1000;
// Lets the update program's own work settle before the clean-up.
constexpr apr_interval_time_t kAfterUpdateUs = 3000000;
constexpr size_t kMaxVersionLen = 64;
constexpr int32_t kDirPerms = 0x0755;
constexpr const char* kDownloadDir = "download/";
constexpr const char* kBackupDir = "backup/";
constexpr const char* kNotAllowedVersion = "1.0.0";

const CtlOptions& Options() { return *common::Singleton<CtlOptions>::GetInstance(); }

void Report(const std::string& text) {
  common::Singleton<ServerSender>::GetInstance()->Send(common::JOB_RUNNING, text);
}

// A line the operator's texts are part of goes to the log as well.
void ReportAndLog(const std::string& text) {
  LOG_PRINT(LOG_INFO, "%s", text.c_str());
  Report(text);
}

// The second colon-separated field of each line, one per line: what the installed daemon's
// "Agent version:<version>" line holds after its label.
std::string SecondFields(const std::string& output) {
  // A line without a colon adds nothing, and fields after the second are dropped: "Agent
  // version:2.1.0" gives "2.1.0", "a:b:c" gives "b".
  std::string fields;
  for (const std::string& line : common::Split(output, "\r\n")) {
    std::vector<std::string> parts = common::Split(line, ":");
    if (parts.size() < 2) continue;
    if (!fields.empty()) fields += "\n";
    fields += parts[1];
  }
  return fields;
}

// The first line of a checksum file, without its line end; false when it cannot be opened.
bool ReadFirstLine(const std::string& path, std::string& line) {
  common::ScopedHandle<std::FILE, std::fclose> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    LOG_PRINT(LOG_ERROR, "open %s failed, error message: %s", path.c_str(),
              std::strerror(errno));
    return false;
  }
  // Longer than any digest: a longer first line fails the comparison all the same.
  char buf[256] = {};
  // An empty file still counts as read: the line comes back empty and then fails the digest
  // comparison in TryDownload.
  if (std::fgets(buf, sizeof(buf), file.get()) == nullptr) buf[0] = '\0';
  line = buf;
  // The line feed goes first, so that the carriage return of a "\r\n" ending is the last character
  // when the next check looks for it.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

// With no slash or blank allowed, the version can't leave the download directory or split a
// command line, and the letter or digit in front keeps it from looking like an option. "2.1.0-rc1"
// passes; "-1", "1..2" and "2.1_0" are refused. The casts matter because isalnum is undefined for
// negative char values.
bool Upgrader::IsPlainVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLen) return false;
  if (!std::isalnum(static_cast<unsigned char>(version[0]))) return false;
  if (version.find("..") != std::string::npos) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

bool Upgrader::IsHttpsUrl(const std::string& url) {
  static const std::string kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Must run before anything that uses download_dir_, backup_dir_ or proxies_, which are empty until
// then. Run calls it only once the target version has been accepted, so a refused version creates
// no directories.
int Upgrader::Init() {
  const std::string& root = Options().root_dir();
  download_dir_ = root + kDownloadDir;
  backup_dir_ = root + kBackupDir;
  common::MakeDirs(download_dir_, kDirPerms);
  common::MakeDirs(backup_dir_, kDirPerms);
  common::Singleton<common::Config>::GetInstance()->GetProxies(proxies_);
  // Each run tries the proxies in another order.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return 0;
}

// When the command fails, its output is kept as it stands instead of being cut into fields. Run
// doesn't stop for that: an empty result can't contain the target, so the upgrade goes ahead.
std::string Upgrader::GetCurrentVersion() {
  std::vector<std::string> argv = {Options().root_dir() + common::BIN_DIR + "tesserad", "-v"};
  std::string out;
  if (common::RunSimple(argv, out) != 0) {
    LOG_PRINT(LOG_ERROR, "exe cmd failed, cmd:%s", common::CommandLineOf(argv).c_str());
  } else {
    out = SecondFields(out);
  }
  common::Trim(out);
  return out;
}

std::string Upgrader::GetPackageName() {
  return std::string("tesserad_update-") + Options().version() + "-" +
         platform::PackagePlatformTag() + ".zip";
}

std::string Upgrader::GetPackageUrl() { return Options().repo_url() + "/" + GetPackageName(); }

std::string Upgrader::UnpackedDir() {
  std::string name = GetPackageName();
  // Cuts the four characters of ".zip", so the package has to unpack into a directory named like
  // itself: "tesserad_update-2.1.0-<tag>.zip" leads to "tesserad_update-2.1.0-<tag>/" with the
  // platform's separator at the end.
  return download_dir_ + name.substr(0, name.size() - 4) + platform::kPathSeparator;
}

int Upgrader::Download(const std::string& url, const std::string& path) {
  common::HttpClient* http = common::Singleton<common::HttpClient>::GetInstance();
  if (proxies_.empty()) {
    if (http->Download(url, path) != 0) {
      LOG_PRINT(LOG_ERROR, "download file failed:%s", url.c_str());
      return -1;
    }
  } else {
    // Once proxies are configured there is no direct attempt, even when all of them fail. The list
    // is shuffled in place on each call, so the package and its checksum may arrive through
    // different proxies.
    common::ShuffleWithRand(proxies_);
    bool ok = false;
    for (const common::SockAddress& proxy : proxies_) {
      if (http->Download(url, path, proxy) == 0) {
        ok = true;
        break;
      }
      LOG_PRINT(LOG_ERROR, "download file failed:%s", url.c_str());
    }
    if (!ok) return -1;
  }
  LOG_PRINT(LOG_INFO, "download file(%s) ok", url.c_str());
  return 0;
}

// Starts over with both files on each attempt, so a damaged package is fetched again and not just
// checked again. The number it reports counts from 0.
bool Upgrader::TryDownload(int attempt) {
  Report("\ndownload tesserad_update -> " + std::to_string(attempt));
  std::string package = download_dir_ + GetPackageName();
  std::string checksum = package + ".sha256";
  // The checksum is requested only after the package has arrived; either failure ends the attempt.
  if (Download(GetPackageUrl(), package) != 0 ||
      Download(GetPackageUrl() + ".sha256", checksum) != 0) {
    LOG_PRINT(LOG_ERROR, "download failed");
    Report("download failed");
    apr_sleep(kRetryPauseUs);
    return false;
  }
  std::string expected;
  if (!ReadFirstLine(checksum, expected)) return false;
  std::string digest;
  // An exact text comparison: the first line of the checksum file must be the digest alone,
  // written the way Sha256File writes it. A digest that could not be computed counts as a
  // mismatch.
  if (common::Sha256File(package.c_str(), digest) == 0 && digest == expected) return true;
  LOG_PRINT(LOG_ERROR, "sha256 verification failed");
  Report("[warn] sha256 verification failed");
  apr_sleep(kRetryPauseUs);
  return false;
}

// Gives -1 whatever the clean-up returns, so Run can return its result directly. The report is
// queued before the directory is removed.
int Upgrader::Fail(const char* what) {
  LOG_PRINT(LOG_ERROR, "%s", what);
  Report(std::string("[error] ") + what);
  RemoveDownloadDir();
  return -1;
}

int Upgrader::Run() {
  const std::string& target = Options().version();
  // The version becomes part of a file name and of command lines: only a plain version text.
  if (!IsPlainVersion(target)) {
    // The refused text may hold any character, so it is escaped before it reaches the log.
    LOG_PRINT(LOG_ERROR, "refuse to upgrade to version:%s", common::EscapeForLog(target).c_str());
    return -1;
  }
  Init();
  std::string current = GetCurrentVersion();
  if (current.find(target) != std::string::npos) {
    ReportAndLog("[warn] agent version is already " + target + ", finish");
    return 0;
  }
  if (target == kNotAllowedVersion) {
    ReportAndLog("[warn] upgrading to version 1.0.0 is not allowed");
    return 0;
  }
  ReportAndLog("[info] current version " + current + ", new version " + target);
  Report("\n[info] download tesserad_update start");

  // The package brings the program that runs next: it and its checksum come only from a
  // repository that proves who it is.
  bool downloaded = false;
  // Another scheme skips all attempts and ends in the same download failure below; only the log
  // tells the two apart.
  if (!IsHttpsUrl(Options().repo_url())) {
    LOG_PRINT(LOG_ERROR, "repository is not https:%s",
              common::EscapeForLog(Options().repo_url()).c_str());
  } else {
    // At most three attempts, 0 to 2; the first verified package ends the loop.
    for (int attempt = 0; attempt < kDownloadAttempts && !downloaded; ++attempt) {
      downloaded = TryDownload(attempt);
    }
  }
  if (!downloaded) return Fail("download tesserad_update failed");
  Report("[info] download tesserad_update finish");
  Report("\n[info] extract file start");
  if (Extract() != 0) return Fail("extract file failed");
  Report("[info] extract file finish");
  Report("\n[info] call refitter start");
  if (CallRefitter() != 0) return Fail("call refitter failed");
  Report("[info] call refitter finish");
  // From here the upgrade counts as done: the results of both clean-ups are ignored, and a
  // directory that can't be removed leaves only a warning in the log.
  RemoveDownloadDir();
  RemoveTmpFiles();
  return 0;
}

int Upgrader::Extract() {
  std::string name = GetPackageName();
  LOG_PRINT(LOG_INFO, "extract %s to %s", name.c_str(), download_dir_.c_str());
  // The unpacking program runs in the download directory and finds the package by its name.
  std::vector<std::string> argv = platform::InDirectoryArgv(
      download_dir_, {Options().root_dir() + common::BIN_DIR + "miniunz", "-o", "-x", name});
  std::string out;
  if (common::RunSimple(argv, out) != 0) {
    LOG_PRINT(LOG_ERROR, "exec extract cmd error:%s, res:%s",
              common::CommandLineOf(argv).c_str(), out.c_str());
    return -1;
  }
  LOG_PRINT(LOG_INFO, "extract OK");
  return 0;
}

// Passes the refitter its directories as separate arguments. Its output becomes a progress line
// only on success; on failure it goes to the log with the exit code.
int Upgrader::CallRefitter() {
  const std::string& root = Options().root_dir();
  std::string unpacked = UnpackedDir();
  std::string program = unpacked + "refitter";
  {
    // Opened only to see that the program is there, which gives a missing file its own log line.
    // The block closes the handle before the program is started.
    common::ScopedHandle<std::FILE, std::fclose> file(std::fopen(program.c_str(), "rb"));
    if (!file) {
      LOG_PRINT(LOG_ERROR, "file(%s) is not exsit", program.c_str());
      return -1;
    }
  }
  std::vector<std::string> argv = {program,
                                   "-l", root + common::LOG_DIR,
                                   "-d", unpacked,
                                   "-b", root + kBackupDir,
                                   "-e", root + common::BIN_DIR,
                                   "-s", root + common::PLUGINS_DIR};
  std::string line = common::CommandLineOf(argv);
  LOG_PRINT(LOG_INFO, "begin to call update: %s ", line.c_str());
  std::string out;
  int rc = common::RunSimple(argv, out);
  if (rc != 0) {
    LOG_PRINT(LOG_ERROR, "exe update cmd failed:%s, ret code:%d, %s", line.c_str(), rc,
              out.c_str());
    return -1;
  }
  Report(out);
  // The refitter was started from inside the download directory, which Run removes as soon as this
  // method returns.
  apr_sleep(kAfterUpdateUs);
  LOG_PRINT(LOG_INFO, "exec update cmd ok");
  return 0;
}

int Upgrader::RemoveDownloadDir() {
  // Before Init the path is empty and fails this test, so no remove command is ever built from an
  // unset path.
  if (download_dir_.find("download") == std::string::npos) {
    LOG_PRINT(LOG_WARN, "not permit to remove dir:%s", download_dir_.c_str());
    return -1;
  }
  std::string line = common::CommandLineOf(platform::RemoveDirArgv(download_dir_));
  int rc = platform::RunShellLine(line);
  if (rc != 0) {
    LOG_PRINT(LOG_WARN, "exec remove cmd error:%s, ret code %d", line.c_str(), rc);
    return -1;
  }
  LOG_PRINT(LOG_INFO, "remove dir ok :%s", download_dir_.c_str());
  return 0;
}

int Upgrader::RemoveTmpFiles() {
  // Job script files live under the daemon's base directory, which the configuration holds.
  std::string tmp_dir =
      common::Singleton<common::Config>::GetInstance()->GetBaseDir() + common::TMP_DIR;
  std::string line = common::CommandLineOf(platform::RemoveTmpFilesArgv(tmp_dir));
  int rc = platform::RunShellLine(line);
  if (rc != 0) {
    LOG_PRINT(LOG_WARN, "exec remove cmd error:%s, ret code %d", line.c_str(), rc);
    return -1;
  }
  LOG_PRINT(LOG_INFO, "remove all files ok in %s", tmp_dir.c_str());
  return 0;
}

}  // namespace agent
