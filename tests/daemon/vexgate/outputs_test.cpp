// Output targets: log-file rotation and clean-up, GPIO admin commands, copiers on real sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ccontrol.h"
#include "copier.h"
#include "fd_capture.h"
#include "filetarget.h"
#include "gatewayconfig.h"
#include "temp_directory.h"

namespace {

namespace fs = std::filesystem;

// Feeds plain units to the output side of the gateway and checks what comes out: files on disk,
// admin command strings, and bytes on loopback sockets. The file tests list a directory by name
// prefix, which also finds files the target itself does not count as rotated. The command test
// fills the shared gateway_config instance and clears its messages again, while the copier tests
// open their own receiving socket and take the port the kernel chose.
std::set<std::string> rotated_files(const std::string& dir, const std::string& name) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename();
        if (file.rfind(name + "-", 0) == 0)
            out.insert(file);
    }
    return out;
}

TEST(FileTarget, RotatesOnceTheFileIsPastItsMaximum) {
    TempDirectory dir;
    const std::string path = dir.file("can.log");
    vxg::filetarget target(path, "1000", "0", "");
    vxg::plain unit(std::string(500, 'a'));
    target.update(&unit);
    target.update(&unit);
    // Exactly at the maximum is not past it, so the third unit is still appended and makes 1500
    // bytes. The size is checked before a write, so a file can exceed its maximum by the last
    // unit.
    EXPECT_EQ(fs::file_size(path), 1000u);
    target.update(&unit);
    EXPECT_TRUE(rotated_files(dir.path(), "can.log").empty());
    target.update(&unit);  // 1500 bytes: rotate first
    EXPECT_EQ(fs::file_size(path), 500u);
    // A keep count of 0 does not delete the rotated file.
    ASSERT_EQ(rotated_files(dir.path(), "can.log").size(), 1u);
}

TEST(FileTarget, RotationsInOneSecondKeepEveryFileAndPruneTheOldest) {
    TempDirectory dir;
    // A "[" in the path must be taken literally when rotated names are matched.
    fs::create_directory(dir.file("logs[1]"));
    const std::string path = dir.file("logs[1]/can.log");
    std::ofstream(path + "-20200101T000000") << "old";
    std::ofstream(path + "-20200101T000001") << "old";
    std::ofstream(path + "-notrotated") << "other";
    // With a maximum of 1 byte the 10-byte units rotate three times. Together with the two old
    // files that makes five rotated names, of which the newest three are kept.
    vxg::filetarget target(path, "1", "3", "");
    vxg::plain unit("0123456789");
    for (int i = 0; i < 4; ++i)
        target.update(&unit);  // each update after the first rotates
    const std::set<std::string> left = rotated_files(dir.file("logs[1]"), "can.log");
    EXPECT_EQ(left.size(), 4u);  // three rotated files and the one that does not match
    EXPECT_EQ(left.count("can.log-20200101T000000"), 0u);
    EXPECT_EQ(left.count("can.log-notrotated"), 1u);
    // The old files hold 3 bytes, so a size of 10 shows that the survivors are this run's and that
    // none overwrote another.
    for (const std::string& file : left) {
        if (file != "can.log-notrotated") {
            EXPECT_EQ(fs::file_size(dir.file("logs[1]/" + file)), 10u) << file;
        }
    }
}

TEST(FileTarget, RotatedNames) {
    vxg::filetarget target("", "0", "0", "");
    vxg::filetarget named("/var/log/a.b", "0", "0", "");
    EXPECT_TRUE(named.is_rotated("/var/log/a.b-20261219T101010"));
    // Two further digits after the time are accepted as part of a rotated name.
    EXPECT_TRUE(named.is_rotated("/var/log/a.b-20261219T10101001"));
    // The dot in the configured path stands for itself and matches no other character.
    EXPECT_FALSE(named.is_rotated("/var/log/aXb-20261219T101010"));
    EXPECT_FALSE(named.is_rotated("/var/log/a.b-"));
    EXPECT_FALSE(named.is_rotated("/var/log/a.b-2026.gz"));
}

TEST(Ccontrol, CommandsAndIntervals) {
    // A reference to the shared instance's own map, which interval_of() looks at.
    auto& messages = vxg::gateway_config::instance()->messages;
    messages = {{5, "SPEED"}, {0, "RPM"}, {3, "speed"}};
    // Names match regardless of case, and of the entries 3 and 5 the larger wins. An interval of 0
    // gives -1, the same as a message that is not listed.
    EXPECT_EQ(vxg::ccontrol::interval_of("speed"), 5);
    EXPECT_EQ(vxg::ccontrol::interval_of("rpm"), -1);
    EXPECT_EQ(vxg::ccontrol::interval_of("fuel"), -1);
    messages.clear();

    vxg::ccontrol can("CAN", "%attr,%value");
    EXPECT_EQ(can.command("speed", "50km/h"), "gptxt CAN,speed,50km/h");
    // Vehicle bytes cannot add fields or control characters to the command.
    EXPECT_EQ(can.command("vin", "W,V\nW\x01\x7f\xc3"), "gptxt CAN,vin,WVW");
    // Only the first %attr is replaced, and a format without %value leaves the value out.
    vxg::ccontrol only_name("X", "A %attr %attr");
    EXPECT_EQ(only_name.command("fuel", "5L"), "gptxt X,A fuel %attr");
}

// Binds to loopback with port 0, so the kernel picks a free port, which getsockname() reads back
// into port. Returns -1 if either call fails; otherwise the caller closes the descriptor.
int listener(int type, int& port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    if (type == SOCK_STREAM)
        ::listen(fd, 1);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(Copier, UdpCopiesEachUnitAsOneDatagram) {
    int port = 0;
    const int receiver = listener(SOCK_DGRAM, port);
    ASSERT_GE(receiver, 0);
    vxg::copier c;
    // An unknown protocol name leaves the copier on datagrams.
    c.set_protocol("sctp");
    EXPECT_FALSE(c.stream());
    c.set_remote("127.0.0.1", port);
    vxg::plain unit(
        "\x02"
        "180521\x03");
    vxg::plain empty("");
    // Sent first on purpose: if an empty unit produced a datagram, recv() below would return 0
    // bytes and the comparison would fail.
    c.update(&empty);
    c.update(&unit);
    char buf[64];
    const ssize_t n = recv(receiver, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), unit.text);
    close(receiver);
}

TEST(Copier, TcpReceiverThatNeverReadsCostsBoundedMemoryAndNoWait) {
    int port = 0;
    const int server = listener(SOCK_STREAM, port);
    ASSERT_GE(server, 0);
    FdCapture out(STDOUT_FILENO);
    {
        // The copier is gone before the captured output is read. Nobody accepts on the server
        // socket; the kernel completes the connection from the backlog, and 20000 units of 1000
        // bytes make 20 MB that are never read.
        vxg::copier c;
        c.set_protocol("tcp");
        c.set_remote("127.0.0.1", port);
        vxg::plain unit(std::string(1000, 'f'));
        // Far more than the socket buffers and the queue hold; none of it may block.
        for (int i = 0; i < 20000; ++i)
            c.update(&unit);
    }
    const std::string text = out.text();
    EXPECT_NE(text.find("Copier 127.0.0.1:" + std::to_string(port) +
                        ": receiver is not taking data, dropping frames"),
              std::string::npos);
    // First and last occurrence are the same, so the message appears once and not for each dropped
    // frame.
    EXPECT_EQ(text.find("dropping frames"), text.rfind("dropping frames"));
    close(server);
}

TEST(Copier, RefusesAnAddressThatIsNotNumeric) {
    vxg::copier c;
    // Host names are not looked up; set_remote() throws at once, before any unit is sent.
    EXPECT_THROW(c.set_remote("receiver.example", 1), std::runtime_error);
}

}  // namespace
