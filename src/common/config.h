// The process-wide configuration of the daemon and the control tool: the installation's base
// directory, the values of conf/tesserad.conf with their defaults, and the rewrites of single
// keys that registration, the job-server link and the master reporter store back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/sock_address.h"

namespace common {

class Config {
 public:
  // The defaults of every key. The programs use the single instance (Singleton<Config>);
  // tests may make their own.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Takes the base directory from the program path (the part before its last "bin"), sets
  // the sn path, loads the file (a missing one leaves the defaults) and repairs the limits.
  // -1, with a line on standard output, when the path holds no "bin". Main thread, once,
  // before any other thread reads the configuration.
  int Init(const std::string& program_path);

  // The installation's base directory of a program path: the text before its last "bin"
  // ("/opt/tesserad/bin/tesserad" gives "/opt/tesserad/"). False when the path holds no "bin".
  static bool BaseDirOf(const std::string& program_path, std::string& base_dir);

  // Reads the configuration file; -1 (and a line on standard output) when it cannot be
  // opened. Logs nothing: the logger may not be open yet.
  int Load();

  // Puts a listen port outside 1..65535 and limits below 1 back to their defaults.
  void Validate();

  // Replaces every line that begins with prefix by line, or appends line when none does, and
  // writes the file back atomically; a missing file is created. 0 (also when nothing had to
  // change), or -1 (logged) when line holds a line break or the file is there but cannot be
  // read (not a regular file, unreadable, too large) or written; the file then stays as it
  // was. Any thread: rewrites are serialised.
  int UpdateKey(const std::string& line, const std::string& prefix);

  // Removes every line that begins with prefix; 0, or -1 as for UpdateKey.
  int RemoveKey(const std::string& prefix);

  std::string GetConfFilePath() const;
  std::string GetLockFilePath() const;

  // powershell_policy when it is one of the five policy names; otherwise a WARN line and "".
  std::string GetPowershellPolicy() const;

  // The proxy list is the only value that changes after Init; any thread. A proxy item that
  // is not "host" or "host:port" with a host name or IPv4 address and a port from 1 to 65535
  // (an IPv6 address, say) is left out of the list;
  // the first read logs each such item (WARN "skip proxy with bad address: %s"), when the
  // program's log is open.
  void GetProxies(std::vector<SockAddress>& out);
  void SetProxies(const std::vector<SockAddress>& proxies);

  void SetSnPath(const std::string& path) { sn_path_ = path; }
  void SetAgentId(const std::string& id) { agent_id_ = id; }
  void SetCrc(const std::string& crc) { crc_ = crc; }

  // A stored secret key "ENC(" Base64 ")" decrypted with crc, less the blanks that filled its
  // last block; any other text, or one that crc cannot decrypt, comes back unchanged.
  static std::string DecryptSecret(const std::string& stored, const std::string& crc);
  // The stored form of a secret key encrypted with crc; empty when crc cannot encrypt it.
  static std::string EncryptSecret(const std::string& plain, const std::string& crc);
  // True for a trimmed text in the stored form "ENC(" Base64 ")".
  static bool IsStoredForm(const std::string& value);

  const std::string& GetBaseDir() const { return base_dir_; }
  std::vector<std::string> GetAgents() const { return agents_; }
  std::string GetAk() const { return ak_; }
  std::string GetSk() const { return sk_; }
  // True while the file holds the secret key in its "ENC(" form, which only the sn file's
  // crc decrypts.
  bool IsSkStoredEncrypted() const { return sk_stored_encrypted_; }
  void SetSkStoredEncrypted(bool encrypted) { sk_stored_encrypted_ = encrypted; }
  std::string GetAgentId() const { return agent_id_; }
  std::string GetCrc() const { return crc_; }
  std::string GetSnPath() const { return sn_path_; }
  std::string GetProjectId() const { return project_id_; }
  const std::string& GetMainIp() const { return main_ip_; }
  const std::vector<std::string>& GetMasters() const { return masters_; }
  std::string GetServerConnected() const { return server_connected_; }
  int32_t GetProxyRegionId() const { return proxy_region_id_; }
  int32_t GetLocalListenPort() const { return local_listen_port_; }
  int32_t GetServerPort() const { return server_port_; }
  int32_t GetMaxTaskQueueSize() const { return max_task_queue_size_; }
  int32_t GetMaxMsgQueueSize() const { return max_msg_queue_size_; }
  int32_t GetMaxProcSize() const { return max_proc_size_; }
  int32_t GetMaxOutputSize() const { return max_output_size_; }
  int32_t GetMaxMsgResideSize() const { return max_msg_reside_size_; }
  int32_t GetMaxMemUse() const { return max_mem_use_; }
  int32_t GetMaxCpuUse() const { return max_cpu_use_; }

 private:
  // Sets the key that the line names, if any.
  void ApplyLine(const std::string& line);
  // Reads the file's lines without their line ends for a rewrite of prefix; a file that ends
  // with a line feed gives a last, empty line. No file gives no lines. -1 (logged) when the
  // file is there but cannot be read.
  int ReadLines(const std::string& prefix, std::vector<std::string>& lines) const;
  // REQUIRES: rewrite_mutex_ held. Writes text over the configuration file; 0 or -1 (logged,
  // also for a text larger than the file may be).
  int StoreText(const std::string& text);

  std::vector<std::string> agents_;
  std::string base_dir_;
  std::string main_ip_;
  std::string ak_;
  std::string sk_;
  std::string project_id_;
  std::string agent_id_;
  std::string crc_;
  std::string sn_path_;
  std::string powershell_policy_;
  std::string server_connected_;
  int32_t proxy_region_id_;
  int32_t local_listen_port_;
  int32_t server_port_;
  int32_t max_task_queue_size_;
  int32_t max_msg_queue_size_;
  int32_t max_proc_size_;
  int32_t max_output_size_;
  int32_t max_msg_reside_size_;
  int32_t max_mem_use_;
  int32_t max_cpu_use_;
  bool sk_stored_encrypted_;
  // mutex_ guards proxies_ and refused_proxies_ only; every other value is written by Init
  // before other threads exist and only read afterwards.
  Mutex mutex_;
  std::vector<SockAddress> proxies_;
  std::vector<std::string> refused_proxies_;  // items left out, until the first read logs them
  std::vector<std::string> masters_;
  // Each rewrite reads the whole file and writes it back: two at once would lose one.
  Mutex rewrite_mutex_;
};

}  // namespace common
