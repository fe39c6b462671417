// The standard descriptors that a program finds closed are opened on /dev/null in their own
// places, and the open ones stay as they are. Each case runs in a child process, which closes
// its descriptors and reports over a pipe.
#include "framework/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// In the child: what differs from the expected state, one line each; empty when all is right.
std::string check_after(const std::vector<int>& closed) {
    struct stat null_device;
    if (stat("/dev/null", &null_device) != 0)
        return "no /dev/null\n";
    struct stat before[3];
    for (int fd = 0; fd <= 2; ++fd) fstat(fd, &before[fd]);
    for (const int fd : closed) close(fd);

    std::string wrong;
    if (WYN::open_closed_standard_descriptors() != 0)
        wrong += "the helper failed\n";
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string name = "descriptor " + std::to_string(fd);
        struct stat now;
        if (fstat(fd, &now) != 0) {
            wrong += name + " is closed\n";
            continue;
        }
        bool was_closed = false;
        for (const int c : closed) was_closed |= c == fd;
        if (!was_closed) {
            if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino)
                wrong += name + " was replaced\n";
            continue;
        }
        if (!S_ISCHR(now.st_mode) || now.st_rdev != null_device.st_rdev)
            wrong += name + " is not /dev/null\n";
        const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        if (mode != (fd == 0 ? O_RDONLY : O_WRONLY))
            wrong += name + " has the wrong access mode\n";
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
            wrong += name + " would not reach a child program\n";
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0 && s <= 2)
        wrong += "a socket took descriptor " + std::to_string(s) + "\n";
    return wrong;
}

TEST(StandardDescriptors, ClosedOnesOpenOnDevNullInTheirPlacesOpenOnesStay) {
    const std::vector<std::vector<int>> cases = {{},     {0},    {1},    {2},
                                                 {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        std::string name = "closed:";
        for (const int fd : closed) name += " " + std::to_string(fd);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            const std::string wrong = check_after(closed);
            const ssize_t n = write(report[1], wrong.data(), wrong.size());
            _exit(n == static_cast<ssize_t>(wrong.size()) ? 0 : 1);
        }
        close(report[1]);
        std::string wrong;
        char buf[512];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) wrong.append(buf, n);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        EXPECT_EQ(wrong, "") << name;
    }
}

}  // namespace
