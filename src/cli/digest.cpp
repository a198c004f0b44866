/*
 * Hashes bytes with SHA-256 and draws secure random bytes, both through OpenSSL, and returns
 * either result as lower-case hexadecimal through the shared to_hex helper.
 */
#include "cli/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "base/error.hpp"

namespace kolvi::cli {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Each byte becomes two characters, high nibble first: 0xA7 gives "a7".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
  // length is the size EVP_Digest reported, 32 bytes for SHA-256, so the text has 64 characters.
  return to_hex(digest, length);
}

void random_bytes(unsigned char* out, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes an int length, so a larger request is filled in chunks of at most INT_MAX
    // bytes.
    int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(out, chunk) != 1) throw Error("The secure random generator failed");
    out += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  random_bytes(bytes.data(), count);
  return to_hex(bytes.data(), count);
}

}  // namespace kolvi::cli
