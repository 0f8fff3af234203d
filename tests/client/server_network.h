// A server namespace beside a client's namespace: two veth links, each its own subnet
// (10.71.<link>.2 on the client's "cl<link>", 10.71.<link>.1 on the server's "sv<link>"), and the
// test bonding server reached at 10.71.100.1:443 over either link. The server process listens on
// its namespace's loopback; a socat there forwards the service address to it. Nothing of the
// host's network is touched. The server's certificate names the service address.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bond_server.h"
#include "meroclient_process.h"

// The authority of the server's certificate, with its root in a file for "set-root-ca".
class ServerAuthority : public TestCertificateAuthority {
  public:
    explicit ServerAuthority(const std::string& name = "bond test CA")
        : TestCertificateAuthority(name) {
        if (!write_file(dir_.file("ca.pem"), pem()))
            throw std::runtime_error("cannot write the test CA file");
    }
    // The command-file request that makes the client trust this authority.
    nlohmann::json trustRequest() const {
        return {{"target", "tunnel"}, {"action", "set-root-ca"}, {"file", dir_.file("ca.pem")}};
    }

  private:
    TempDirectory dir_;
};

class ServerNetwork {
  public:
    static constexpr int kLinks = 2;
    static constexpr const char* kServiceAddress = "10.71.100.1";
    static constexpr const char* kServicePort = "443";

    static std::string client_interface(int link) { return "cl" + std::to_string(link); }
    // The command-file request that creates tunnel "t1" (password "pw") served by this network.
    static nlohmann::json create_tunnel_request() {
        return {{"target", "tunnel"},
                {"action", "create"},
                {"name", "t1"},
                {"password", "pw"},
                {"server", kServiceAddress}};
    }

    ServerNetwork(const PrivateNamespace& client, const TestCertificateAuthority& authority)
        : holder_(dir_) {
        if (!holder_.ready())
            return;
        const std::string inClient = "nsenter -t " + std::to_string(client.pid()) + " -n ";
        const std::string inServer = "nsenter -t " + std::to_string(holder_.pid()) + " -n ";
        std::string script = inServer + "ip addr add " + kServiceAddress + "/32 dev lo";
        for (int link = 0; link < kLinks; ++link) {
            const std::string c = client_interface(link);
            const std::string s = "sv" + std::to_string(link);
            const std::string net = "10.71." + std::to_string(link) + ".";
            script += " && ip link add " + c + " netns " + std::to_string(client.pid()) +
                      " type veth peer name " + s + " netns " + std::to_string(holder_.pid()) +
                      " && " + inClient + "ip addr add " + net + "2/24 dev " + c + " && " +
                      inClient + "ip link set " + c + " up && " + inServer + "ip addr add " + net +
                      "1/24 dev " + s + " && " + inServer + "ip link set " + s + " up && " +
                      inClient + "ip route add " + kServiceAddress + "/32 via " + net + "1 dev " +
                      c + " metric " + std::to_string(link + 1);
        }
        // Replies come in on the link a channel is bound to, not the first route's.
        for (const std::string& side : {inClient, inServer})
            script += " && " + side +
                      "sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done'";
        if (std::system(script.c_str()) != 0)
            return;
        holder_.runInside([&] {
            try {
                BondServer::Place place;
                place.alsoNamed = {kServiceAddress};
                server_ = std::make_unique<BondServer>(authority, place);
            } catch (const std::exception&) {
            }
        });
        if (!server_)
            return;
        forwarder_ = fork();
        if (forwarder_ == 0) {
            setpgid(0, 0);
            const std::string listen = std::string("TCP-LISTEN:") + kServicePort +
                                       ",bind=" + kServiceAddress + ",fork,reuseaddr";
            const std::string target = "TCP:127.0.0.1:" + std::to_string(server_->port());
            const std::string pid = std::to_string(holder_.pid());
            execl("/usr/bin/nsenter", "nsenter", "-t", pid.c_str(), "-n", "/usr/bin/socat",
                  listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(forwarder_, forwarder_);
        ready_ = true;
    }
    ~ServerNetwork() {
        if (forwarder_ > 0) {
            kill(-forwarder_, SIGKILL);
            waitpid(forwarder_, nullptr, 0);
        }
        server_.reset();
    }
    ServerNetwork(const ServerNetwork&) = delete;
    ServerNetwork& operator=(const ServerNetwork&) = delete;

    bool ready() const { return ready_; }
    BondServer& server() { return *server_; }

    const PrivateNamespace& ns() const { return holder_; }

  private:
    TempDirectory dir_;
    PrivateNamespace holder_;
    std::unique_ptr<BondServer> server_;
    pid_t forwarder_ = -1;
    bool ready_ = false;
};
