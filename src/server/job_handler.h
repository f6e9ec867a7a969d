// Takes the job server's job requests (type 21): reads the request into a job, checks it and
// either queues it or answers at once with a refusal (code -1). Made by the handler registry;
// link thread, inside the link's receive callback.
#pragma once

#include <cstdint>
#include <string>

#include "common/tlv_package.h"
#include "server/handler.h"
#include "server/job.h"
#include "server/job_process.h"

namespace server {

class JobHandler : public IHandler {
 public:
  // Queues into the worker's job queue, answers through the link's send queue.
  JobHandler();
  JobHandler(JobProcess* queue, JobProcess::ResultSink refusals);

  // A type-21 package is either queued (INFO "doJob, ...") or refused with one of "args wrong,
  // no permit" (also for fields too long for any result), "args invalid, no permit", "job
  // queue is full, discard" (WARN "doJob failed, ..."); other types are ignored. 0.
  // The package's payload is taken and released once its body is parsed.
  int32_t Handle(common::TLVPackage&& pkg) override;

  // The job of a request body: its members taken by name with the JSON library's conversions,
  // a member without a conversion counting as absent; resource limits from "extend".
  static void ReadJobReq(const std::string& body, Job& job);
  static void ReadJobReq(const char* begin, const char* end, Job& job);
  // The same for the body that starts at offset in payload (none beyond its end); payload is
  // released as soon as it is parsed, so that a large script is not held three times.
  static void ReadJobReq(std::string&& payload, uint64_t offset, Job& job);

 private:
  JobProcess* queue_;
  JobProcess::ResultSink refusals_;
};

}  // namespace server
