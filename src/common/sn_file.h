// The sn file, tesserad.sn: the agent's identity (agent_id and crc) as one JSON object. The
// watchdog writes it after registering; the worker and the control tool read it.
#pragma once

#include <string>

namespace common {

// Reads the sn file at path into agent_id and crc (each empty when its member is missing).
// -1 without a log line when the file is missing, unreadable or empty; -1 with a WARN line
// when it is not a JSON object. Both outputs are unchanged on failure.
int ReadSnFile(const std::string& path, std::string& agent_id, std::string& crc);

// The file's content: indented JSON, agent_id first, without a final line end.
std::string SnFileText(const std::string& agent_id, const std::string& crc);

// Replaces the sn file with the given identity, mode 0600. The text goes to a temporary file
// beside it that is synced and then renamed over it, so a reader or a crash sees the old
// file or the new one, never a part. 0, or -1 with err set and logged at ERROR.
int WriteSnFile(const std::string& path, const std::string& agent_id, const std::string& crc,
                std::string& err);

}  // namespace common
