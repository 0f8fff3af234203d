// The pid file that keeps a second gateway from starting.
#pragma once

#include <string>

namespace vxg {

class gateway_lock {
  public:
    static constexpr const char* kDirectory = "/var/run";

    explicit gateway_lock(const std::string& program_name);
    // Removes the file when this process wrote it.
    ~gateway_lock();
    gateway_lock(const gateway_lock&) = delete;
    gateway_lock& operator=(const gateway_lock&) = delete;

    // 0 once the file holds this process's pid, the pid of a running gateway that owns it, or
    // -1 when the file cannot be written.
    int acquire();

    const std::string& path() const { return path_; }

  private:
    // True when pid is a live process started under the program's name.
    bool is_gateway(int pid) const;

    std::string program_;
    std::string path_;
    bool owned_ = false;
};

}  // namespace vxg
