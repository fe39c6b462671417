// SSL contexts of the Dexo link and their one-time set-up.
#include "dexo/rpc_ctx.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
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
    if (SSL_CTX_set_default_verify_paths(v) != 1) {
        log_facility(this, 3, "The system's trust store cannot be read");
    }
    SSL_CTX_set_verify(v, SSL_VERIFY_PEER, nullptr);
    c.ctx[3] = v;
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
    return type >= 1 && type <= 3 ? contexts().ctx[type] : nullptr;
}

bool RPCCtx::is_set_up() {
    return contexts().set_up;
}

}  // namespace WYN
