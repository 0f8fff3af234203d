// Two veth links between the test process's own network namespace (the client) and a server
// namespace held by a sleeping child, each link its own subnet: 10.71.<link>.2 on the client's
// "cl<link>", 10.71.<link>.1 on the server's end. Nothing of the host's network is touched.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace udp_test {

constexpr int kLinks = 2;
constexpr uint16_t kServerPort = 44343;

inline std::string client_interface(int link) {
    return "cl" + std::to_string(link);
}
inline std::string client_address(int link) {
    return "10.71." + std::to_string(link) + ".2";
}
inline std::string server_address(int link) {
    return "10.71." + std::to_string(link) + ".1";
}
// The server's data endpoint, on its loopback device, reached over either link.
constexpr const char* kServiceAddress = "10.71.100.1";

class TwoLinkNetwork {
  public:
    // The calling process leaves the host's network for good: call it before any thread starts.
    TwoLinkNetwork() {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
        server_ = fork();
        if (server_ == 0) {
            execl("/usr/bin/unshare", "unshare", "-n", "/bin/sh", "-c",
                  "ip link set lo up && exec sleep 3600", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the child sits in a namespace of its own.
        std::string own = ns_id("/proc/self/ns/net");
        for (int i = 0; i < 500 && ns_id(serverNamespace()) == own; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string script = "ip link set lo up && " + std::string("nsenter -t ") +
                             std::to_string(server_) + " -n ip addr add " + kServiceAddress +
                             "/32 dev lo";
        const std::string inServer = "nsenter -t " + std::to_string(server_) + " -n ";
        for (int link = 0; link < kLinks; ++link) {
            const std::string c = client_interface(link);
            const std::string s = "sv" + std::to_string(link);
            script += " && ip link add " + c + " type veth peer name " + s + " && ip link set " +
                      s + " netns " + std::to_string(server_) + " && ip addr add " +
                      client_address(link) + "/24 dev " + c + " && ip link set " + c + " up && " +
                      inServer + "ip addr add " + server_address(link) + "/24 dev " + s + " && " +
                      inServer + "ip link set " + s + " up && ip route add " + kServiceAddress +
                      "/32 via " + server_address(link) + " dev " + c + " metric " +
                      std::to_string(link + 1);
        }
        // Replies come in on the link a channel is bound to, not the first route's.
        script += " && for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done";
        ready_ = std::system(script.c_str()) == 0;
    }
    ~TwoLinkNetwork() {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }
    TwoLinkNetwork(const TwoLinkNetwork&) = delete;
    TwoLinkNetwork& operator=(const TwoLinkNetwork&) = delete;

    bool ready() const { return ready_; }
    std::string serverNamespace() const { return "/proc/" + std::to_string(server_) + "/ns/net"; }

  private:
    static std::string ns_id(const std::string& path) {
        char target[64] = {};
        return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
    }

    pid_t server_ = -1;
    bool ready_ = false;
};

}  // namespace udp_test
