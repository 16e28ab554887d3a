#pragma once
// Random tokens and salted password hashes for the in-memory account store.

#include <string>
#include <string_view>

namespace zelvorant::devmaster {

// Lower-case hex of `bytes` random bytes from the OpenSSL generator.
std::string RandomHex(size_t bytes);

// A password as stored: salt and PBKDF2-HMAC-SHA256 digest, both hex.
struct PasswordHash {
  std::string salt;
  std::string digest;
};

PasswordHash HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, const PasswordHash& stored);

// Comparison whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace zelvorant::devmaster
