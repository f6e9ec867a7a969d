// AES-256 on 16-byte blocks, each block on its own (no initialisation vector), for the secret
// key in the configuration file. The key is the agent's 32-character crc; none is built in.
// No state; any thread.
#pragma once

#include <string>

namespace common {

// Fills plain with blanks up to a multiple of 16 bytes and encrypts it into out. 0, or -1
// with out untouched when the key is not exactly 32 bytes or cannot be set up.
int AesEncrypt(const std::string& key, const std::string& plain, std::string& out);

// Decrypts cipher into out, removing nothing (the blanks of the encryption stay). 0, or -1
// with out untouched for a key that is not 32 bytes or a cipher that is not whole blocks.
int AesDecrypt(const std::string& key, const std::string& cipher, std::string& out);

}  // namespace common
