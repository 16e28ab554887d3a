/*
 * Makes random hex tokens and checks passwords against salted digests. Hashing draws a new salt,
 * so equal passwords get different digests; checking derives again with the stored salt and
 * compares the results. A failing OpenSSL call aborts the process, so callers have no error to
 * handle.
 */
#include "tools/devmaster/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace zelvorant::devmaster {
namespace {

constexpr int kPbkdf2Iterations = 20000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;

std::string toHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xaf gives "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string derive(std::string_view password, std::string_view salt) {
  unsigned char out[kDigestBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(),
                        sizeof out, out) != 1) {
    // Only an allocation failure inside OpenSSL gets here; nothing sensible can follow.
    std::abort();
  }
  return toHex(out, sizeof out);
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
  return toHex(buf.data(), buf.size());
}

PasswordHash HashPassword(std::string_view password) {
  PasswordHash h;
  h.salt = RandomHex(kSaltBytes);
  h.digest = derive(password, h.salt);
  return h;
}

bool VerifyPassword(std::string_view password, const PasswordHash& stored) {
  return ConstantTimeEquals(derive(password, stored.salt), stored.digest);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so lengths must match first; a
  // difference in length does return early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelvorant::devmaster
