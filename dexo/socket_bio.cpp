// Socket BIO without SIGPIPE.
#include "dexo/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace WYN {

namespace {

// The descriptor lives in the BIO's data pointer as an integer, put there by new_socket_bio;
// nothing is allocated for it.
int fd_of(BIO* b) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

bool retryable(int e) {
    return e == EINTR || e == EAGAIN || e == EWOULDBLOCK;
}

// Retry flags are cleared first so that a flag from an earlier call does not linger. Only EINTR
// and EAGAIN-like errors set retry-write, which OpenSSL reports as a wish to write again; any
// other failure, EPIPE included, comes back as -1 without retry, a hard error.
int bio_write(BIO* b, const char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t w = ::send(fd_of(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && retryable(errno)) {
        BIO_set_retry_write(b);
    }
    return static_cast<int>(w);
}

// Same as bio_write; a recv of 0, the peer's hang-up, goes through as 0.
int bio_read(BIO* b, char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t r = ::recv(fd_of(b), data, static_cast<size_t>(n), 0);
    if (r < 0 && retryable(errno)) {
        BIO_set_retry_read(b);
    }
    return static_cast<int>(r);
}

int bio_puts(BIO* b, const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return bio_write(b, text, static_cast<int>(n));
}

// send keeps no buffer of its own, so a flush has nothing to do. Every command but these two
// answers 0.
long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_C_GET_FD:
            if (ptr != nullptr) {
                *static_cast<int*>(ptr) = fd_of(b);
            }
            return fd_of(b);
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// Nothing to free: the descriptor belongs to the caller, who closes it.
int bio_destroy(BIO*) {
    return 1;
}

BIO_METHOD* method() {
    // Made once per process and never freed; when BIO_meth_new fails, m stays null and every
    // new_socket_bio returns null.
    static BIO_METHOD* m = [] {
        BIO_METHOD* mm = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "dexo socket");
        if (mm != nullptr) {
            BIO_meth_set_write(mm, bio_write);
            BIO_meth_set_read(mm, bio_read);
            BIO_meth_set_puts(mm, bio_puts);
            BIO_meth_set_ctrl(mm, bio_ctrl);
            BIO_meth_set_create(mm, bio_create);
            BIO_meth_set_destroy(mm, bio_destroy);
        }
        return mm;
    }();
    return m;
}

}  // namespace

BIO* new_socket_bio(int fd) {
    BIO_METHOD* m = method();
    if (m == nullptr) {
        return nullptr;
    }
    BIO* b = BIO_new(m);
    if (b != nullptr) {
        BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
    return b;
}

}  // namespace WYN
