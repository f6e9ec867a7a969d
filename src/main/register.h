// Registration with a master: the watchdog posts the host's facts and the key pair to the
// configured masters until one accepts, then stores the identity it answers in the sn file
// and the secret key, encrypted with the new crc, in the configuration file. Runs on the
// watchdog's only thread.
#pragma once

#include <string>

#include "common/mutex.h"

class Register {
 public:
  Register();
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  // Repeats RegisterOnce, waiting 30 s more after each failure (at most 300 s), until an
  // attempt succeeds; then returns 0. Never returns otherwise.
  int RegisterLoop();
  // One attempt over every master (through every proxy when proxies are configured):
  // 0 when a master accepted and its answer was stored, -1 otherwise (logged).
  int RegisterOnce();
  // The compact JSON text that is posted.
  std::string BuildRegisterBody();
  // Stores an accepted answer: the sn file, the encrypted sk, no agent_id or crc lines in the
  // configuration. 0, or -1 (logged) with the sn file as it was.
  int HandleRegisterResponse(const std::string& answer);

  // Held while the sn file and the encrypted secret key change together. The SIGTERM path
  // takes it before the process ends, so a stop never leaves a key that the stored crc
  // cannot decrypt.
  static common::Mutex& IdentityMutex();

 private:
  int retry_unit_sec_;
};
