/*
 * Copies the certificates of the Windows ROOT store into the context's OpenSSL store.
 */
#include "net/tls_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace orvalin::net {

void add_system_roots(boost::asio::ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system || !store) return;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the certificate passed in, so none is left over when the loop ends.
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      // The store takes its own reference, so ours is released next.
      X509_STORE_add_cert(store, x);  // a duplicate is refused, harmlessly
      X509_free(x);
    }
  }
  CertCloseStore(system, 0);
}

}  // namespace orvalin::net
