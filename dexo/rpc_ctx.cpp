// SSL contexts of the Dexo link and their one-time set-up.
#include "dexo/rpc_ctx.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "framework/logger.h"

namespace WYN {

namespace {

// The anonymous suites that OpenSSL 3 still has; they exist only up to TLS 1.2.
const char* const adh_ciphers = "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256";

struct Contexts {
    SSL_CTX* ctx[4] = {nullptr, nullptr, nullptr, nullptr};
    bool set_up = false;
    std::string* password = nullptr;  // kept for the life of the process once loaded
    // The client's type-3 context gets its trust store at its first session (client_trust).
    bool client_trust_pending = false;
    std::once_flag client_trust_once;
    // The type-3 store's lookup of the bundle file, which is read at most once, at the first
    // issuer that the store does not hold otherwise.
    X509_LOOKUP* bundle = nullptr;
    std::once_flag bundle_once;
    std::atomic<bool> bundle_read{false};
};

Contexts& contexts() {
    static Contexts* c = new Contexts;
    return *c;
}

// Finite-field group ffdhe2048: the smallest DH that the default security level accepts.
EVP_PKEY* dh_2048() {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) > 0) {
        char group[] = "ffdhe2048";
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_PKEY_CTX_set_params(pctx, p) <= 0 || EVP_PKEY_paramgen(pctx, &params) <= 0) {
            params = nullptr;
        }
    }
    EVP_PKEY_CTX_free(pctx);
    return params;
}

// An anonymous-DH context pinned to TLS 1.2, or null (logged) when it cannot be made.
SSL_CTX* adh_context(RPCCtx* facility, const SSL_METHOD* method, bool server) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        log_facility(facility, 3, "SSL_CTX_new failed");
        return nullptr;
    }
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, adh_ciphers) != 1) {
        log_facility(facility, 3, "No cipher of <%s> available", adh_ciphers);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (server) {
        EVP_PKEY* dh = dh_2048();
        if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
            EVP_PKEY_free(dh);
            log_facility(facility, 3, "Diffie-Hellman parameters not set");
        }
    }
    return ctx;
}

// Whether cert is within its validity period at the time the verification checks against.
bool valid_now(X509_STORE_CTX* ctx, X509* cert) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return true;
    }
    time_t at = 0;
    time_t* when = nullptr;  // now
    if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        at = X509_VERIFY_PARAM_get_time(param);
        when = &at;
    }
    return X509_cmp_time(X509_get0_notBefore(cert), when) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), when) > 0;
}

// Whether the chain that the peer sent holds a valid issuer of cert other than cert itself.
bool issued_in_peer_chain(X509_STORE_CTX* ctx, X509* cert) {
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* candidate = sk_X509_value(sent, i);
        if (X509_cmp(candidate, cert) != 0 && X509_check_issued(candidate, cert) == X509_V_OK &&
            valid_now(ctx, candidate)) {
            return true;
        }
    }
    return false;
}

// The type-3 store's search for the issuer of cert: the certificates it holds and the hashed
// directory first, which reads one file by the issuer's name hash. The bundle file is read
// only when they have no issuer valid now, and not for a link whose issuer the peer sent:
// the chain is built trusted first, so the store is asked for the issuer of every link, and
// a chain with an intermediate would read the bundle at every handshake. Once read, its
// certificates stay in the store, so later searches find them there.
int issuer_of(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
    Contexts& c = contexts();
    const bool had_bundle = c.bundle_read.load();
    int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
    if (found < 0 || (found > 0 && valid_now(ctx, *issuer)) || had_bundle ||
        issued_in_peer_chain(ctx, cert)) {
        return found;
    }
    std::call_once(c.bundle_once, [&c] {
        // A bundle that cannot be read adds nothing, as with OpenSSL's default paths; its
        // reasons are not the handshake's.
        ERR_set_mark();
        X509_LOOKUP_load_file(c.bundle, nullptr, X509_FILETYPE_DEFAULT);
        ERR_pop_to_mark();
        c.bundle_read.store(true);
    });
    // Also when another thread read the bundle meanwhile: the first search may have run
    // before its certificates were in.
    if (found > 0) {
        X509_free(*issuer);
        *issuer = nullptr;
    }
    return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

// The system's trust store as OpenSSL's default paths name it (the bundle file, SSL_CERT_FILE
// overriding it; the hashed directory, SSL_CERT_DIR a colon-separated list overriding it; and
// that directory as a store, which like the hashed one opens only the files of the hash it is
// asked for), with the bundle read only when a search needs it: decoding its hundred-odd
// certificates costs more than all the rest of a web request over the link.
bool trust_system_store(X509_STORE* store) {
    X509_LOOKUP* bundle = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (bundle == nullptr || dir == nullptr || uri == nullptr) {
        return false;
    }
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_store(uri, nullptr);
    ERR_clear_error();
    contexts().bundle = bundle;
    X509_STORE_set_get_issuer(store, issuer_of);
    return true;
}

// Sets up the trust store of the client's type-3 context once, at its first session: even
// adding the directory as a store lists it, and a process whose links are all of types 1 and 2
// is not to touch the trust store at all.
void client_trust() {
    Contexts& c = contexts();
    if (!c.client_trust_pending) {
        return;
    }
    std::call_once(c.client_trust_once, [&c] {
        if (!trust_system_store(SSL_CTX_get_cert_store(c.ctx[3]))) {
            LogFacility facility("RPCCtx");
            log_facility(&facility, 3, "The system's trust store cannot be read");
        }
    });
}

int verify_unchanged(int preverify_ok, X509_STORE_CTX*) {
    return preverify_ok;
}

int password_callback(char* buf, int size, int, void* data) {
    const std::string* pw = static_cast<const std::string*>(data);
    if (pw == nullptr || size <= 0) {
        return 0;
    }
    size_t n = pw->size();
    if (n > static_cast<size_t>(size - 1)) {
        n = static_cast<size_t>(size - 1);
    }
    std::memcpy(buf, pw->data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

std::string last_ssl_error() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

}  // namespace

RPCCtx::RPCCtx(int mode) : LogFacility("RPCCtx") {
    Contexts& c = contexts();
    if (c.set_up) {
        return;
    }
    if (mode == 0) {
        client_setup();
    } else if (mode == 1) {
        server_setup();
    }
    c.set_up = true;
}

RPCCtx::~RPCCtx() = default;

void RPCCtx::client_setup() {
    OPENSSL_init_ssl(0, nullptr);
    Contexts& c = contexts();
    c.ctx[1] = adh_context(this, TLS_client_method(), false);
    c.ctx[2] = adh_context(this, TLS_client_method(), false);
    SSL_CTX* v = SSL_CTX_new(TLS_client_method());
    if (v == nullptr) {
        log_facility(this, 3, "SSL_CTX_new failed");
    } else {
        SSL_CTX_set_min_proto_version(v, TLS1_2_VERSION);
    }
    // The protocol has no use for a renegotiation, and a core that asks for one and then reads
    // nothing would hold the next write in a handshake: the client refuses it (TLS 1.2).
    for (SSL_CTX* ctx : {c.ctx[1], c.ctx[2], v}) {
        if (ctx != nullptr) {
            SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        }
    }
    if (v == nullptr) {
        return;
    }
    SSL_CTX_set_verify(v, SSL_VERIFY_PEER, nullptr);
    c.ctx[3] = v;
    c.client_trust_pending = true;
}

void RPCCtx::server_setup() {
    OPENSSL_init_ssl(0, nullptr);
    Contexts& c = contexts();
    c.ctx[1] = adh_context(this, TLS_server_method(), true);
    c.ctx[2] = adh_context(this, TLS_server_method(), true);
    SSL_CTX* v = SSL_CTX_new(TLS_server_method());
    if (v == nullptr) {
        log_facility(this, 3, "SSL_CTX_new failed");
        return;
    }
    SSL_CTX_set_min_proto_version(v, TLS1_2_VERSION);
    SSL_CTX_set_verify(v, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_unchanged);
    static const unsigned char sid_ctx[10] = "wyn5_core";
    SSL_CTX_set_session_id_context(v, sid_ctx, sizeof sid_ctx);
    EVP_PKEY* dh = dh_2048();
    if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(v, dh) != 1) {
        EVP_PKEY_free(dh);
        log_facility(this, 3, "Diffie-Hellman parameters not set");
    }
    c.ctx[3] = v;
}

bool RPCCtx::load_certificate(const char* certificate, const char* key, const char* password) {
    log_facility(this, 6, "Loading core certificate <%s> private key <%s>", certificate, key);
    SSL_CTX* ctx = contexts().ctx[3];
    if (ctx == nullptr) {
        log_facility(this, 3, "Error loading certificate: %s", "no SSL context");
        return false;
    }
    Contexts& c = contexts();
    delete c.password;
    c.password = new std::string(password != nullptr ? password : "");
    SSL_CTX_set_default_passwd_cb_userdata(ctx, c.password);
    SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    if (SSL_CTX_use_certificate_file(ctx, certificate, SSL_FILETYPE_PEM) != 1) {
        log_facility(this, 3, "Error loading certificate: %s", last_ssl_error().c_str());
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        log_facility(this, 3, "Error loading private key: %s", last_ssl_error().c_str());
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        log_facility(this, 3, "Private key isn't corresponds to the certificate");
        return false;
    }
    log_facility(this, 6, "Certificate loaded successfully");
    return true;
}

SSL_CTX* RPCCtx::ctx_tlsv1_adh() {
    return contexts().ctx[1];
}
SSL_CTX* RPCCtx::ctx_sslv3_adh() {
    return contexts().ctx[2];
}
SSL_CTX* RPCCtx::ctx_sslv3_rc4() {
    return contexts().ctx[3];
}

SSL_CTX* RPCCtx::ctx_of_type(int type) {
    if (type == 3) {
        client_trust();
    }
    return type >= 1 && type <= 3 ? contexts().ctx[type] : nullptr;
}

bool RPCCtx::is_set_up() {
    return contexts().set_up;
}

}  // namespace WYN
