// The serial port layer on a pseudo terminal: raw line settings, rate mapping, reads that return
// at once, fill bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "commport.h"

namespace {

class GnssCommPortPty : public testing::Test {
  protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        port_ = openCommPort(ptsname(master_));
        ASSERT_TRUE(port_);
    }
    void TearDown() override {
        closeCommPort(port_);
        close(master_);
    }
    termios settings() const {
        termios t{};
        tcgetattr(port_->fd, &t);
        return t;
    }

    int master_ = -1;
    std::unique_ptr<CommPort> port_;
};

}  // namespace

TEST_F(GnssCommPortPty, RawLineAtTheMappedRate) {
    const struct {
        uint32_t rate;
        speed_t speed;
    } cases[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400},
                 {460800, B460800}, {250000, B9600},   {0, B9600}};
    for (const auto& c : cases) {
        ASSERT_TRUE(configureCommPort(*port_, c.rate));
        const termios t = settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.rate;
    }
    const termios t = settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CLOCAL), static_cast<tcflag_t>(CS8 | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    port_->rates = {57600, 115200, 230400};
    ASSERT_TRUE(selectCommPortRate(*port_, kRateUpdate));
    const termios update = settings();
    EXPECT_EQ(cfgetospeed(&update), static_cast<speed_t>(B230400));
}

TEST_F(GnssCommPortPty, ReadsReturnAtOnceAndBytesPassUnchanged) {
    ASSERT_TRUE(configureCommPort(*port_, 9600));
    uint8_t buffer[64];
    EXPECT_EQ(readCommPort(*port_, buffer, sizeof(buffer)), 0u) << "nothing waiting";

    const uint8_t reply[] = {0xB5, 0x62, 0x0A, 0x0D, 0x03, 0x11, 0x13};
    ASSERT_EQ(write(master_, reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
    usleep(20000);
    ASSERT_EQ(readCommPort(*port_, buffer, sizeof(buffer)), sizeof(reply));
    EXPECT_EQ(0, memcmp(buffer, reply, sizeof(reply))) << "no CR/LF translation";

    ASSERT_EQ(write(master_, reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
    usleep(20000);
    flushCommPortInput(*port_);
    EXPECT_EQ(readCommPort(*port_, buffer, sizeof(buffer)), 0u) << "flushed";

    EXPECT_EQ(writeFillBytes(*port_, 30), 30u);
    usleep(20000);
    const ssize_t got = read(master_, buffer, sizeof(buffer));
    ASSERT_EQ(got, 30);
    for (ssize_t i = 0; i < got; ++i)
        EXPECT_EQ(buffer[i], 0xFF);
}

TEST(GnssCommPort, MissingDeviceGivesNoPort) {
    EXPECT_FALSE(openCommPort("/nonexistent/ttyS9"));
}
