// Runs the hook scripts of an event one after another: DIR/NAME.d/*.sh in name order, then
// DIR/NAME.sh, each through /bin/sh as a child of kmr_pid, with every signal at its default, none
// blocked, and no descriptor of the daemon beyond standard input, output and error.
#pragma once

#include <set>
#include <string>

#include "framework/kmr_export.h"

class KMR_EXPORT kmr_callhook {
  public:
    kmr_callhook();
    // Withdraws the running hook's record, so that its end does not reach this object.
    ~kmr_callhook();
    kmr_callhook(const kmr_callhook&) = delete;
    kmr_callhook& operator=(const kmr_callhook&) = delete;

    void set_path(const std::string& dir);
    // Refused (and logged) while an earlier event's hooks still run.
    void run(const std::string& name, const std::string& a1, const std::string& a2,
             const std::string& a3);
    // Whether a hook of the last event still runs, so that run would be refused.
    bool busy() const;
    // Called each time the last hook of an event has ended, so that an owner can run the hooks
    // of an event that came meanwhile.
    void on_idle(void (*callback)(void* arg), void* arg);

    // The hook directory exists, is a directory, is owned by root and is writable by nobody else.
    bool checkpath();
    // A regular file (not a symlink) named *.sh, owned by root, executable by its owner and
    // writable by nobody else.
    bool checkfile(const std::string& path);
    // Starts the first queued command.
    void execute();
    // Exit callback of the running hook: starts the next one.
    void terminated(int pid, int signal, int exit);

  private:
    int pid_ = -1;
    void (*idle_)(void*) = nullptr;
    void* idle_arg_ = nullptr;
    std::string dir_;
    std::set<std::string> queue_;
};
