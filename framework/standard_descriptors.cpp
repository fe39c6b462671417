// Standard descriptors closed at the start opened again on /dev/null.
#include "framework/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace WYN {

int open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The descriptors below fd are open by now, so the open takes fd itself.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return errno;
        }
        if (opened != fd) {
            const int moved = dup2(opened, fd);
            const int error = errno;
            close(opened);
            if (moved < 0) {
                return error;
            }
        }
    }
    return 0;
}

}  // namespace WYN
