// One window test at a time across test programs that share the X display: key presses and
// clicks must reach the window they are meant for. Runs on other displays go on meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace arvolin::testing {

class DisplayLock {
public:
    DisplayLock() : fd_(::open(path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DisplayLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    // Named after the display, with only its letters and digits.
    static std::string path() {
        const char* display = std::getenv("DISPLAY");
        std::string name = "/tmp/arvolin-display-test";
        for (const char* c = display ? display : ""; *c != '\0'; ++c) {
            if ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) name += *c;
        }
        return name + ".lock";
    }
    int fd_;
};

}  // namespace arvolin::testing
