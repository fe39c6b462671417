// An OpenSSL BIO over a connected socket that sends with MSG_NOSIGNAL: a core that hangs up
// makes a write fail with EPIPE instead of raising SIGPIPE in the whole process.
// The BIO does not own the descriptor.
#pragma once

#include <openssl/bio.h>

namespace WYN {

// A new BIO over fd, or null.
BIO* new_socket_bio(int fd);

}  // namespace WYN
