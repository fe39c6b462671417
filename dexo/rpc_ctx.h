// The process-wide SSL contexts of the Dexo link, one per SSL type, made once by the first
// RPCCtx of the process (mode 0 client, mode 1 server) and never freed.
//   type 1, 2: anonymous Diffie-Hellman over TLS 1.2 only (ADH-AES-GCM suites, security level 0);
//              the client reads no trust store
//   type 3:    TLS 1.2 or newer; the client verifies the core's certificate against the
//              system's trust store (SSL_CERT_FILE / SSL_CERT_DIR apply) and its host name. It
//              reads each issuer by its name hash in the hashed directory, and the bundle file
//              only when the directory does not hold the issuer, once per process
#pragma once

#include <openssl/ssl.h>

#include "framework/log_facility.h"

namespace WYN {

class RPCCtx : public LogFacility {
  public:
    explicit RPCCtx(int mode);
    ~RPCCtx() override;

    // Loads a PEM certificate and private key (whose pass phrase is password) into the type-3
    // context; logs what failed and returns false.
    bool load_certificate(const char* certificate, const char* key, const char* password);

    // The context of each type, null before the set-up or when it could not be made.
    static SSL_CTX* ctx_tlsv1_adh();
    static SSL_CTX* ctx_sslv3_adh();
    static SSL_CTX* ctx_sslv3_rc4();
    // The context of an SSL type 1 to 3, else null. The client's type-3 context gets its
    // trust store at the first call for it, so that types 1 and 2 never touch the store.
    static SSL_CTX* ctx_of_type(int type);
    static bool is_set_up();

  private:
    void client_setup();
    void server_setup();
};

}  // namespace WYN
