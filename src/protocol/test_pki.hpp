/*
 * Builds a self-signed P-256 certificate authority in memory, then leaf certificates signed by it,
 * and returns both as PEM text. The constructor makes the CA key and certificate once. issue()
 * reuses them as signer and issuer for each leaf and takes its serial from the shared counter.
 * Each certificate passes through fill, add_extension and sign in that order, and cert_pem
 * serializes the result. Any OpenSSL failure throws std::runtime_error.
 */
#pragma once
// Test helper: a throw-away certificate authority and server certificates signed by it, made
// in memory with OpenSSL, for TLS peers in unit tests. Never part of the program.
//
//   TestCa ca;                                        // ca.pem is the root to trust
//   TestCertificate leaf = ca.issue("DNS:localhost");  // leaf.cert_pem, leaf.key_pem
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kolvi::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Each CA has a name of its own: the trusted roots of a test process only grow, and a
  // verifier looks issuers up by name.
  TestCa() : key_(new_key()), cert_(X509_new(), X509_free) {
    unsigned char salt[8];
    if (RAND_bytes(salt, sizeof salt) != 1) fail("random");
    std::string name = "kolvi test CA ";
    // Each salt byte becomes two lowercase hex digits, high nibble first. For example, 0xa7 gives
    // "a7", so the name ends in sixteen digits.
    for (unsigned char c : salt) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
    // fill adds the CN, which must exist before the next line copies the subject into the issuer.
    // For the CA it also sets the public key.
    fill(cert_.get(), name.c_str(), 1);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign");
    // The hash is taken from the public key that fill already set. Leaves point back to it through
    // their authority key identifier.
    add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    // Signing comes after every extension so that the signature covers them.
    sign(cert_.get());
    pem = cert_pem(cert_.get());
  }

  // A server certificate for `subject_alt_names` (OpenSSL's form: "DNS:a,IP:127.0.0.1").
  TestCertificate issue(const std::string& subject_alt_names) {
    Key key = new_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The counter starts at 1, which is the CA's serial, and is pre-incremented, so leaves get 2,
    // 3, and so on.
    fill(cert.get(), "kolvi test server", ++serial_);
    if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("set_pubkey");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    add_extension(cert_.get(), cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
    add_extension(cert_.get(), cert.get(), NID_ext_key_usage, "serverAuth");
    // This value is read from the CA certificate passed as the issuer context.
    add_extension(cert_.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    sign(cert.get());
    return {cert_pem(cert.get()), key_pem(key.get())};
  }

  std::string pem;

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

  [[noreturn]] static void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

  static Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) fail("EC key");
    return key;
  }

  void fill(X509* cert, const char* common_name, long serial) {
    // Version value 2 marks an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // The validity window runs from an hour ago (-3600 seconds) until two days (2 × 86400 seconds)
    // from now.
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    // Only the CA's key is set here; issue() sets each leaf's key itself.
    if (cert == cert_.get() && X509_set_pubkey(cert, key_.get()) != 1) fail("set_pubkey");
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  }

  static void add_extension(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  void sign(X509* cert) {
    if (X509_sign(cert, key_.get(), EVP_sha256()) <= 0) fail("sign");
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the
    // caller frees the BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM cert");
    return drain(bio.get());
  }
  static std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("PEM key");
    return drain(bio.get());
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  long serial_ = 1;
};

}  // namespace kolvi::testing
