// A child process that holds a file open on one of its descriptors, under a name of its choice,
// until the test ends it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class DeviceHolder {
  public:
    // uid: switch to this user first (root only), -1 to stay.
    DeviceHolder(const std::string& path, int descriptor, const std::string& name, int uid = -1) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int fd = open(path.c_str(), O_RDWR);
            if (fd < 0 || dup2(fd, descriptor) < 0 || (uid >= 0 && setresuid(uid, uid, uid) != 0))
                _exit(1);
            if (fd != descriptor)
                close(fd);
            prctl(PR_SET_NAME, name.c_str());
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~DeviceHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};
