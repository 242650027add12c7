#include "platform/linux/http_trust_curl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace korvane::platform::linux_detail {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of the PEM text, or an empty list when a block does not parse.
std::vector<X509Ptr> readCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // The loop ends on "no start line" after the last block; any other error is a broken block.
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) out.clear();
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Called by libcurl with the connection's SSL_CTX after it has loaded the system's store.
CURLcode addToStore(CURL*, void* sslctx, void* user) {
  const auto* trust = static_cast<const ExtraTrust*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  auto certs = readCertificates(trust->pem);
  if (store == nullptr || certs.empty()) return CURLE_SSL_CACERT_BADFILE;
  for (const auto& c : certs) {
    // A certificate the store holds already is no error.
    X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

Status addExtraTrust(CURL* h, const ExtraTrust& trust) {
  if (readCertificates(trust.pem).empty()) return err(extraTrustError(trust.path, "a certificate in it does not parse"));
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addToStore) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ExtraTrust*>(&trust)) != CURLE_OK) {
    return err(extraTrustError(trust.path, "this libcurl cannot add certificates to its TLS store"));
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // A store libcurl caches between connections must never pick up these certificates.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  return {};
}

}  // namespace korvane::platform::linux_detail
