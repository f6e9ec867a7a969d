// The sn file, tesserad.sn: the agent's identity (agent_id and crc) as one JSON object. The
// watchdog writes it after registering; the worker and the control tool read it.
#pragma once

#include <cstddef>
#include <string>

namespace common {

// The longest agent_id or crc the programs take, from a master's answer or from the sn file:
// real ones are a few dozen characters.
constexpr size_t kMaxIdentityLength = 256;

// True for a text that may serve as agent_id or crc: at most kMaxIdentityLength bytes and no
// control character (C0, DEL or C1) and valid UTF-8, since both reach log lines, files and
// peers.
bool IsIdentityText(const std::string& text);

// Reads the sn file at path into agent_id and crc (each empty when its member is missing).
// -1 without a log line when the file is missing or empty; -1 with an ERROR line when it
// cannot be read or is larger than an sn file can be; -1 with a WARN line when it is not a
// JSON object or its agent_id or crc is no identity text. Both outputs are unchanged on
// failure.
int ReadSnFile(const std::string& path, std::string& agent_id, std::string& crc);

// The file's content: indented JSON, agent_id first, without a final line end.
std::string SnFileText(const std::string& agent_id, const std::string& crc);

// Replaces the sn file with the given identity, mode 0600. The text goes to a temporary file
// beside it that is synced and then renamed over it, so a reader or a crash sees the old
// file or the new one, never a part. 0, or -1 with err set and logged at ERROR.
int WriteSnFile(const std::string& path, const std::string& agent_id, const std::string& crc,
                std::string& err);

}  // namespace common
