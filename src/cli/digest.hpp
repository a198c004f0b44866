#pragma once
// SHA-256 and secure random bytes (OpenSSL), for the pairing secret and the credential file name.
#include <cstddef>
#include <string>
#include <string_view>

namespace kolvi::cli {

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);
// `count` bytes from the operating system's secure generator, as lower-case hexadecimal.
std::string random_hex(std::size_t count);
// Fills the buffer from the secure generator. Throws Error when it cannot.
void random_bytes(unsigned char* out, std::size_t count);

}  // namespace kolvi::cli
