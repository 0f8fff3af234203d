// The daemon's pid file, which is also its lock: a second instance refuses to start.
#pragma once

#include <string>

class lock_file {
  public:
    // Takes the lock and writes the own pid. Throws std::runtime_error "Lock file '...' already
    // exists" while another process holds it (its file is then left as it is).
    explicit lock_file(const std::string& path);
    // Unlinks the file when it still holds the own pid.
    ~lock_file();
    lock_file(const lock_file&) = delete;
    lock_file& operator=(const lock_file&) = delete;

  private:
    static int read_pid(int fd);

    std::string path_;
    bool owned_ = false;
    int pid_ = -1;
    int fd_ = -1;  // held open for its lock while the daemon runs
};
