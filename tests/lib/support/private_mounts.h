// Fixture files at fixed system paths, in a mount namespace of the test process's own: the host's
// files are never touched and the mounts end with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

class PrivateMounts {
  public:
    // Enters the namespace and puts a tmpfs on a fresh directory for the writable layers and the
    // test's own files. /tmp itself stays as it is: the build tree may lie below it.
    PrivateMounts() {
        check(unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
        char scratch[] = "/tmp/private-mounts.XXXXXX";
        check(mkdtemp(scratch) != nullptr, "mkdtemp");
        scratch_ = scratch;
        check(mount("tmpfs", scratch, "tmpfs", MS_NOSUID, "mode=1777") == 0, "tmpfs scratch");
        writable_.insert(scratch_);
    }
    ~PrivateMounts() {
        umount2(scratch_.c_str(), MNT_DETACH);
        rmdir(scratch_.c_str());
    }
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    // A writable directory of the test's own, gone with the namespace.
    const std::string& scratch() const { return scratch_; }

    // Makes dir writable by laying a tmpfs-backed overlay over it (created when missing, which
    // needs a writable parent, so parents are overlaid first).
    void writable(const std::string& dir) {
        if (!writable_.insert(dir).second)
            return;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            const std::string parent = dir.substr(0, dir.find_last_of('/'));
            writable(parent.empty() ? "/" : parent);
            check(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
            return;
        }
        const std::string layer = scratch_ + "/.layer" + std::to_string(layers_++);
        check(mkdir(layer.c_str(), 0755) == 0 && mkdir((layer + "/upper").c_str(), 0755) == 0 &&
                  mkdir((layer + "/work").c_str(), 0755) == 0,
              "layer " + layer);
        const std::string options =
            "lowerdir=" + dir + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
        check(mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0, "overlay " + dir);
    }

    // An empty tmpfs in place of dir (for trees such as debugfs that cannot be overlaid).
    void empty(const std::string& dir) {
        check(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0, "tmpfs " + dir);
        writable_.insert(dir);
    }

    void write(const std::string& path, const std::string& text) {
        writable(path.substr(0, path.find_last_of('/')));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        check(static_cast<bool>(out), "write " + path);
    }

  private:
    static void check(bool ok, const std::string& what) {
        if (!ok)
            throw std::runtime_error(what + ": " + strerror(errno));
    }

    std::string scratch_;
    int layers_ = 0;
    std::set<std::string> writable_;
};
