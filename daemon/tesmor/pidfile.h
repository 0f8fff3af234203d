// The daemon's pid file, which keeps a second instance from starting.
#pragma once

#include <string>

class pidfile {
  public:
    static constexpr char kDirectory[] = "/var/run";

    explicit pidfile(const std::string& own_name, const std::string& directory = kDirectory);
    ~pidfile() { release(); }
    pidfile(const pidfile&) = delete;
    pidfile& operator=(const pidfile&) = delete;

    // 0 when the file now holds this process's id; the id of another running process that holds
    // it; -1 when the file cannot be written.
    int claim();
    // Removes the file when this process wrote it.
    void release();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool owned_ = false;
};
