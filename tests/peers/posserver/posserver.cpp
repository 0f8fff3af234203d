// The test position server or alarm receiver on its own, for trying tesmor by hand:
//   posserver position PORT IDENT USER   (the password from POSSERVER_PASSWORD)
//   posserver alarm PORT NET             (confirms every alarm with net NET)
// Prints what it receives, one line a second, until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "alarm_peer.h"
#include "brimo_peer.h"
#include "tcp_peer.h"

namespace {

// This type is one that a signal handler may portably write.
volatile std::sig_atomic_t stop = 0;

void on_signal(int) {
    stop = 1;
}

int usage() {
    std::fprintf(stderr,
                 "Usage: posserver position PORT IDENT USER  (password in POSSERVER_PASSWORD)\n"
                 "       posserver alarm PORT NET\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Both kinds need at least three arguments, so argv[1] to argv[3] exist below.
    if (argc < 4)
        return usage();
    const std::string kind = argv[1];
    // Text that does not start with a number gives 0, and the system then picks a free port.
    const auto port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (kind == "position" && argc == 5) {
        // getenv returns null for an unset variable, from which no std::string may be built; the
        // password is then empty.
        const char* password = std::getenv("POSSERVER_PASSWORD");
        BrimoPeer peer(argv[3], argv[4], password != nullptr ? password : "");
        // Declared after peer and so destroyed first: its thread has ended before the peer that
        // the handler refers to goes away.
        TcpPeer server("0.0.0.0", port);
        server.set_handler([&](const std::string& chunk) { return peer.on_bytes(chunk); });
        // shown lives across passes and marks the first report not yet printed. stop is tested
        // once a pass, so ending can take about a second.
        for (size_t shown = 0; !stop; std::this_thread::sleep_for(std::chrono::seconds(1))) {
            const auto reports = peer.reports();
            for (; shown < reports.size(); ++shown) {
                const BrimoReport& r = reports[shown];
                // decode_report stores eleven fields in every report it accepts, so indices 2 to 6
                // exist.
                std::printf("report %d from %s: time %s position %s %s speed %s m/h course %s\n",
                            r.sequence, r.ident.c_str(), r.fields[2].c_str(), r.fields[3].c_str(),
                            r.fields[4].c_str(), r.fields[5].c_str(), r.fields[6].c_str());
            }
            std::fflush(stdout);
        }
        std::printf("logins %d, refused frames %d\n", peer.logins(), peer.bad_frames());
        return 0;
    }
    if (kind == "alarm" && argc == 4) {
        AlarmPeer receiver;
        TcpPeer server("0.0.0.0", port);
        server.set_handler([&](const std::string& chunk) {
            // Frames up to this count were answered in earlier calls; only those completed by this
            // chunk are handled below.
            const size_t before = receiver.frames().size();
            std::string out = receiver.on_bytes(chunk);
            const auto frames = receiver.frames();
            for (size_t i = before; i < frames.size(); ++i) {
                auto items = frames[i].items;
                std::printf("alarm %s: %s at %s %s\n", items["ATYP"].c_str(), items["AINF"].c_str(),
                            items["NORTH"].c_str(), items["EAST"].c_str());
                const std::string net = items["NET"];
                // Compares all but the last three characters of NET with the argument. With the
                // argument 1234, NET 1234567 is confirmed as it is, while 9999567 gets 1234000.
                // The size test keeps the subtraction from wrapping around.
                out +=
                    AlarmPeer::reply(net.size() >= 3 && net.compare(0, net.size() - 3, argv[3]) == 0
                                         ? net
                                         : std::string(argv[3]) + "000");
            }
            std::fflush(stdout);
            return out;
        });
        // The handler runs on the server's thread; this one only waits for a signal.
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    }
    return usage();
}
