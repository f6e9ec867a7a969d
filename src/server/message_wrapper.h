// Builds the documents the worker sends: the master heartbeat and hardware bodies, and the
// packages for the job server (agent heartbeat, job result and progress). Stateless; each
// operation works on what it is given and on the host facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/job_code.h"

namespace common {
class JsonValue;
class TLVPackage;
struct InstanceMetadata;
}  // namespace common

namespace server {

class Job;

class MessageWrapper {
 public:
  // Fills head with the public head of a package to the job server: agentId (sn file) and
  // ts (milliseconds since the epoch, as text).
  static void MakePubHead(common::JsonValue& head);

  // Fills pkg (fresh) as the agent heartbeat: type 11, the next message id of the process,
  // the public head as the whole payload. 0. Link thread.
  static int32_t WrapAgentHB(common::TLVPackage& pkg);

  // Fills pkg (fresh) as the result of job: a progress message (-2) while the job still has a
  // process, else its final result (0, -1 or -100). msgId is the job request's. Text beyond
  // ASCII goes as UTF-8; a result that would pass the frame bound has its message (then its
  // attachment) cut on a character boundary, with a note in errorMsg. 0, or 1 when cut (WARN).
  // Called on the main thread (job queue) and on the link thread (refusals), on a job only it
  // holds.
  static int32_t WrapJobResp(const Job& job, common::TLVPackage& pkg);
  // The same for a job refused on arrival: its attachment is emptied as soon as the result
  // holds a copy, so that a large one is not held three times while the frame is built.
  static int32_t WrapRefusal(Job& job, common::TLVPackage& pkg);
  // Whether every result of job fits one frame once its message and attachment are cut: an
  // upper bound of the texts a result carries whole (the ids, and the error texts that repeat
  // the job's fields). False (WARN) for a job whose answer could never be sent. Link thread,
  // before the job is queued.
  static bool ResultAlwaysFits(const Job& job);

  // Compact body of the master heartbeat, from the reporter's last heartbeat md5 and current
  // master (a proxy_host_id only while that master is reached through a proxy) and the host's
  // facts, cloud metadata included. Timer thread.
  static std::string WrapHBBody();
  // Compact body of the hardware report, from the reporter's last hardware md5 and the host's
  // facts. Timer thread.
  static std::string WrapHWBody();
  // The same bodies from the reporter's values and metadata as given.
  static std::string WrapHBBody(const std::string& md5,
                                const std::optional<int32_t>& proxy_host_id,
                                const common::InstanceMetadata& metadata);
  static std::string WrapHWBody(const std::string& md5, const common::InstanceMetadata& metadata);

  // Splits pkg's payload into its public head and its body (parsed into body). 0, or -1
  // (logged) when either is not JSON; an empty body is accepted.
  static int32_t ParsePackage(const common::TLVPackage& pkg, common::JsonValue& body);

 private:
  // spent: the job's attachment, emptied once copied, or null to keep it.
  static int32_t WrapJobResp(const Job& job, std::string* spent, common::TLVPackage& pkg);
};

}  // namespace server
