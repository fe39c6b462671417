// SSL of a Dexo stream: making the session object over the stream's socket, the handshake
// within the bound of a wait, with its certificate check, and the shutdown.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>

#include "dexo/non_blocking.h"
#include "dexo/rpc2_stream.h"
#include "dexo/rpc_ctx.h"
#include "dexo/socket_bio.h"

namespace WYN {

int RPC2Stream::new_ssl(int type) {
    if (type == ssl_none || ssl_ != nullptr) {
        return EINVAL;
    }
    RPCCtx setup(0);
    SSL_CTX* ctx = RPCCtx::ctx_of_type(type);
    if (ctx == nullptr) {
        return EINVAL;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        ERR_clear_error();
        return EINVAL;
    }
    BIO* bio = new_socket_bio(socket_);
    if (bio == nullptr) {
        SSL_free(ssl);
        return EINVAL;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_session(ssl, nullptr);
    SSL_set_app_data(ssl, this);
    SSL_set_info_callback(ssl, note_ssl_event);
    // Every read comes back after each record, also one that carries no data (a key update):
    // the wait's loop asks its bound between them, which the library's own retries would not.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    if (type == ssl_sslv3_rc4 && SSL_set1_host(ssl, peer_host_.c_str()) != 1) {
        SSL_free(ssl);
        return EINVAL;
    }
    ssl_type_ = type;
    ssl_ = ssl;
    return 0;
}

bool RPC2Stream::handshake(const WaitBound& wait) {
    if (socket_ <= 0) {
        return false;
    }
    // A core that never answers the client hello must not hold the program: each step that
    // would block is a step of the wait instead.
    NonBlocking guard(socket_);
    short events = POLLOUT;
    bool blocked = false;
    for (;;) {
        if (take_steps(wait, events, blocked) != WaitBound::Step::ready) {
            return false;
        }
        blocked = true;
        handshake_began_ = true;
        const int r = SSL_connect(ssl_);
        if (r == 1) {
            return true;
        }
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ:
                events = POLLIN;
                break;
            case SSL_ERROR_WANT_WRITE:
                events = POLLOUT;
                break;
            default:
                return false;
        }
    }
}

int RPC2Stream::ssl_connect(int type) {
    handshake_began_ = false;
    if (new_ssl(type) != 0) {
        return EINVAL;
    }
    bool ok = handshake(start_wait());
    if (ok && type == ssl_sslv3_rc4) {
        ok = SSL_get_verify_result(ssl_) == X509_V_OK;
    }
    if (!ok) {
        // The half-made session goes, so that the client can still be closed and reused.
        ERR_clear_error();
        free_ssl();
        ssl_type_ = 0;
        return EACCES;
    }
    return 0;
}

int RPC2Stream::ssl_shutdown() {
    if (ssl_ == nullptr) {
        return -1;
    }
    SSL_set_quiet_shutdown(ssl_, 1);
    int r = SSL_shutdown(ssl_);
    if (r == 0) {
        r = SSL_shutdown(ssl_);
    }
    if (r < 0) {
        // A session that failed or is mid-handshake ("shutdown while in init"): its reasons
        // stay here, not in a later report of this thread.
        ERR_clear_error();
    }
    return r;
}

void RPC2Stream::note_ssl_event(const SSL* ssl, int where, int value) {
    // For an alert the value is its level and its description, one byte each. A read alert
    // shares the alert bit with a written one: only the write bit tells the client's own.
    if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT &&
        (value & 0xff) == SSL_AD_NO_RENEGOTIATION) {
        static_cast<RPC2Stream*>(SSL_get_app_data(ssl))->renegotiation_refused_ = true;
    }
}

}  // namespace WYN
