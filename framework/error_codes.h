// The system's errno-like result codes as an enumeration.  Functions return 0 for success and
// one of these for failure; module loading and the RADIUS socket also throw them by value.
#pragma once

#include <cerrno>

namespace ErrCodes {

enum error_codes {
    ERR_FAILED = -1,  // a failure without a code
    ERR_OK = 0,
    ERR_NOENT = ENOENT,        // 2: missing object
    ERR_NOMEM = ENOMEM,        // 12: out of memory
    ERR_ACCES = EACCES,        // 13: access refused
    ERR_BUSY = EBUSY,          // 16: resource busy
    ERR_INVAL = EINVAL,        // 22: invalid argument or state
    ERR_PIPE = EPIPE,          // 32: broken connection
    ERR_DEADLK = EDEADLK,      // 35: deadlock
    ERR_BADMSG = EBADMSG,      // 74: bad message
    ERR_TIMEDOUT = ETIMEDOUT,  // 110: timed out
};

}  // namespace ErrCodes
