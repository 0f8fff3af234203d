#include "sockets/tlssocketbio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace {

constexpr int kAskedBytes = 1000;

class SocketBio : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_.data()), 0);
        bio_ = TlsSocketBio::create(ends_[0]);
        ASSERT_NE(bio_, nullptr);
        state_ = TlsSocketBio::of(bio_);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        BIO_free(bio_);
        for (int end : ends_)
            if (end >= 0)
                close(end);
    }

    void peerSends(int bytes) {
        const std::vector<char> data(size_t(bytes), 'x');
        ASSERT_EQ(write(ends_[1], data.data(), data.size()), bytes);
    }
    void peerCloses() {
        close(ends_[1]);
        ends_[1] = -1;
    }
    int read() { return BIO_read(bio_, buffer_.data(), kAskedBytes); }
    bool retries() const { return BIO_should_retry(bio_) && BIO_should_read(bio_); }

    std::array<int, 2> ends_{-1, -1};
    BIO* bio_ = nullptr;
    TlsSocketBio* state_ = nullptr;
    std::array<char, kAskedBytes> buffer_{};
};

// A read that brings fewer bytes than asked for has emptied the socket: the next read is refused
// without a system call until the owner re-arms on the readiness event.
TEST_F(SocketBio, ShortReadEndsThePassWithoutAnotherSystemCall) {
    peerSends(100);
    EXPECT_EQ(read(), 100);
    peerSends(100);  // the readiness event would report these
    EXPECT_EQ(read(), -1);
    EXPECT_TRUE(retries());
    EXPECT_EQ(state_->socketReads(), 1u);

    state_->rearm();
    EXPECT_EQ(read(), 100);
    EXPECT_EQ(state_->socketReads(), 2u);
    EXPECT_EQ(state_->emptyReads(), 0u);
}

// A read that fills the buffer whole cannot know whether more waits, so the next one goes to the
// socket; if it finds nothing, it is the pass's one empty read.
TEST_F(SocketBio, FullReadGoesOnToTheSocket) {
    peerSends(kAskedBytes);
    EXPECT_EQ(read(), kAskedBytes);
    EXPECT_EQ(read(), -1);
    EXPECT_TRUE(retries());
    EXPECT_EQ(state_->socketReads(), 2u);
    EXPECT_EQ(state_->emptyReads(), 1u);
    EXPECT_EQ(read(), -1) << "the empty read drained it";
    EXPECT_EQ(state_->socketReads(), 2u);
}

TEST_F(SocketBio, StopReadingHoldsUntilRearmedAndTheEndOfTheStreamIsZero) {
    peerSends(10);
    state_->stopReading();
    EXPECT_EQ(read(), -1);
    EXPECT_TRUE(retries());
    EXPECT_EQ(state_->socketReads(), 0u);

    state_->rearm();
    EXPECT_EQ(read(), 10);
    peerCloses();
    state_->rearm();
    EXPECT_EQ(read(), 0);
    EXPECT_FALSE(retries());
}

}  // namespace
