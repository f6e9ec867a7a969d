// What the link's send queue does with a package offered at its bounds (max_msg_reside_size
// bytes, max_msg_queue_size packages). Given by whoever offers a package to SendLog.
#pragma once

namespace server {

enum class SendPriority {
  kPlain,     // dropped at a bound (the agent heartbeat)
  kProgress,  // dropped at a bound; once queued, the first to go when a result needs room
  kAnswer,    // queued progress makes room; dropped when there is still none (a refusal)
  kFinal,     // queued progress makes room; queued in any case (a job's final result)
};

}  // namespace server
