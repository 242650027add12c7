/*
 * Decides whether a server's certificate chain is acceptable: CryptoAPI builds the chain, and the
 * errors it reports are then weighed against the certificates of a PEM text. One helper turns that
 * text into a temporary memory store. The early check only proves that this works and drops the
 * store; the later verification parses the text again, so the two share no state. Stores and
 * contexts are released by hand, so a new early return has to release whatever is open at that
 * point.
 */
#include "platform/windows/http_trust_winhttp.h"

#include <wincrypt.h>

#include <string>
#include <vector>

namespace korvane::platform::windows_detail {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The file's certificates in a memory store; nullptr when one of them does not decode.
HCERTSTORE loadStore(const std::string& pem) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  int count = 0;
  // Each search resumes where the last block ended, so text between blocks is skipped.
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    const char* block = pem.data() + at;
    DWORD blockSize = static_cast<DWORD>(end - at);
    DWORD size = 0;
    // With no output buffer this call only reports the decoded size; the second call fills a
    // buffer of that size.
    bool ok = ::CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
    std::vector<BYTE> der(size);
    ok = ok && size > 0 &&
         ::CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
         ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_ALWAYS, nullptr);
    if (!ok) {
      ::CertCloseStore(store, 0);
      return nullptr;
    }
    ++count;
    at = end;
  }
  // Text without a single block counts as a failure too, so an empty file is not mistaken for a
  // usable one.
  if (count == 0) {
    ::CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

}  // namespace

Status checkExtraTrust(const ExtraTrust& trust) {
  HCERTSTORE store = loadStore(trust.pem);
  if (store == nullptr) return err(extraTrustError(trust.path, "a certificate in it does not decode"));
  ::CertCloseStore(store, 0);
  return {};
}

Status verifyServerCertificate(HINTERNET request, const ExtraTrust& trust) {
  const Error refused("tls: failed to verify certificate: x509: certificate signed by unknown authority");
  PCCERT_CONTEXT cert = nullptr;
  // The option yields a context pointer, hence the size of a pointer; the context is ours to free
  // on every path below.
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    return err(refused);
  }
  HCERTSTORE store = loadStore(trust.pem);
  if (store == nullptr) {
    ::CertFreeCertificateContext(cert);
    return err(extraTrustError(trust.path, "a certificate in it does not decode"));
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  // Passing the store here only offers its certificates for building the chain. It does not make
  // them trusted roots, so a private CA still shows up as an untrusted root.
  if (::CertGetCertificateChain(nullptr, cert, nullptr, store, &para, 0, nullptr, &chain) && chain != nullptr) {
    // A combination of bits. An untrusted root alone (0x20) leaves 0 after the mask below and goes
    // on to the root lookup; with an expired certificate as well (0x21), 0x1 remains and the
    // server is refused.
    const DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (errors == CERT_TRUST_NO_ERROR) {
      trusted = true;  // the system's own store vouches for it
    } else if ((errors & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                               CERT_TRUST_IS_OFFLINE_REVOCATION)) == 0 &&
               chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
      // Complete and sound apart from its root: trusted when that root is one of the file's.
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      // Elements run from the server's certificate to the root, so in a chain of three the root is
      // at index 2. It belongs to the chain and is not freed separately.
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, root, nullptr);
      if (found != nullptr) {
        trusted = true;
        ::CertFreeCertificateContext(found);
      }
    }
    ::CertFreeCertificateChain(chain);
  }
  ::CertCloseStore(store, 0);
  ::CertFreeCertificateContext(cert);
  if (!trusted) return err(refused);
  return {};
}

}  // namespace korvane::platform::windows_detail
