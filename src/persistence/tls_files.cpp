/*
 * Tries the configured PEM files with OpenSSL and reports the first one that does not load. Each
 * helper reduces a load to yes or no: the parsed object is freed at once by its unique_ptr, so
 * nothing is kept for later. Root certificate, client certificate and key are tried in that order.
 */
#include "persistence/tls_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace persistence {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> openFile(const std::string& path) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_file(path.c_str(), "r"));
}

// Reads the first certificate in the file; further ones in a bundle are not parsed.
bool loadsCertificate(const std::string& path) {
  auto bio = openFile(path);
  if (!bio) return false;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) !=
         nullptr;
}

// Never asks on a terminal: the password of the settings, or none.
int givePassword(char* buf, int size, int, void* user) {
  const std::string& password = *static_cast<const std::string*>(user);
  // A password that does not fit is refused whole rather than cut: with size 1024, 1023 bytes pass
  // and 1024 give 0.
  if (password.empty() || static_cast<int>(password.size()) >= size) return 0;
  std::memcpy(buf, password.data(), password.size());
  return static_cast<int>(password.size());
}

bool loadsKey(const std::string& path, const std::string& password) {
  auto bio = openFile(path);
  if (!bio) return false;
  std::string pw = password;
  return std::unique_ptr<EVP_PKEY, KeyFree>(
             PEM_read_bio_PrivateKey(bio.get(), nullptr, givePassword, &pw)) != nullptr;
}

std::string valueOf(const ParsedSettings& s, const char* key) {
  const std::string* v = s.clientValue(key);
  return v != nullptr ? *v : "";
}

}  // namespace

std::optional<std::string> checkTlsFiles(const ParsedSettings& settings) {
  if (valueOf(settings, "sslmode") == "disable") return std::nullopt;
  std::string root = valueOf(settings, "sslrootcert");
  if (!root.empty() && !loadsCertificate(root)) return "unable to load sslrootcert " + root;
  std::string cert = valueOf(settings, "sslcert");
  std::string key = valueOf(settings, "sslkey");
  // Certificate and key are checked only as a pair; with either unset, neither file is opened.
  if (cert.empty() || key.empty()) return std::nullopt;
  if (!loadsCertificate(cert)) return "unable to load sslcert " + cert;
  if (!loadsKey(key, valueOf(settings, "sslpassword"))) return "unable to decrypt sslkey " + key;
  return std::nullopt;
}

}  // namespace persistence
