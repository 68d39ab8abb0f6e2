// One window test at a time across test programs that share the X display: key presses and
// clicks must reach the window they are meant for.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace arvolin::testing {

class DisplayLock {
public:
    DisplayLock() : fd_(::open("/tmp/arvolin-display-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DisplayLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    int fd_;
};

}  // namespace arvolin::testing
