// Transmit path: one write of the request, its console lines, the settle wait.
#include "seriallink_testutil.h"

#include <cerrno>
#include <string>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Transmit : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_rfd = fds[0];
        m_wfd = fds[1];
        ASSERT_EQ(fcntl(m_rfd, F_SETFL, O_NONBLOCK), 0);
        m_delay = g_global.g_delay3;
        g_global.g_delay3 = 0;
    }
    void TearDown() override
    {
        g_global.g_delay3 = m_delay;
        close(m_rfd);
        close(m_wfd);
        txsize = 0;
    }
    // Everything the far end has received so far.
    Bytes Received()
    {
        Bytes got(TXBUFFER_SIZE * 2);
        ssize_t n = read(m_rfd, got.data(), got.size());
        got.resize(n > 0 ? (size_t)n : 0);
        return got;
    }
    int m_rfd = -1, m_wfd = -1, m_delay = 0;
};

TEST_F(Transmit, SendsTheBuiltRequestInOneWrite)
{
    MClearRX();
    txsize = 8;
    waitAddr = 1;
    waitFCode = 3;
    BuildMessage(1, 3, 0, 1);
    CaptureStdout();
    MStartTX(m_wfd);
    std::string out = GetCapturedStdout();

    EXPECT_EQ(Received(), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_TRUE(Printed(out, "send :  0x01 0x03 0x00 0x00 0x00 0x01 0x84 0x0A\n"));
    EXPECT_TRUE(Printed(out, "write to " + std::to_string(m_wfd) + ", return 8\n"));
    // Sending leaves the expectation for the collector alone.
    EXPECT_EQ(waitAddr, 1);
    EXPECT_EQ(waitFCode, 3);
}

TEST_F(Transmit, SendsExactlyTxsizeBytes)
{
    for (int k = 0; k < TXBUFFER_SIZE; ++k)
        txbuffer[k] = (uint8)k;
    txsize = 19;
    CaptureStdout();
    MStartTX(m_wfd);
    GetCapturedStdout();
    EXPECT_EQ(Received(), Bytes(txbuffer, txbuffer + 19));

    // The largest frame the buffer holds goes out whole too.
    txsize = TXBUFFER_SIZE;
    CaptureStdout();
    MStartTX(m_wfd);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(Received(), Bytes(txbuffer, txbuffer + TXBUFFER_SIZE));
    EXPECT_TRUE(Printed(out, ", return 1544\n"));
}

TEST_F(Transmit, LengthOutsideTheBufferSendsNothing)
{
    memset(txbuffer, 0x5A, sizeof txbuffer);
    for (int bad : {-1, -100000, TXBUFFER_SIZE + 1, 1 << 30}) {
        txsize = bad;
        CaptureStdout();
        MStartTX(m_wfd);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(Received().empty()) << bad;
        EXPECT_TRUE(Printed(out, ", return 0\n")) << bad;
    }
}

TEST_F(Transmit, WriteToABadDescriptorReportsItsNegativeResult)
{
    txsize = 8;
    BuildMessage(1, 3, 0, 1);
    CaptureStdout();  // first, so its own file cannot take the number below
    int fd = dup(m_wfd);
    ASSERT_GE(fd, 0);
    close(fd);  // a descriptor number that no longer refers to anything
    MStartTX(fd);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "write to " + std::to_string(fd) + ", return -1\n"));
    EXPECT_TRUE(Received().empty());
}

TEST(SettleSteps, WholeTenMillisecondSteps)
{
    const struct {
        float seconds;
        int steps;
    } cases[] = {
        {0.01f, 1},  // what every transmission uses: exactly one settle wait
        {0.02f, 2}, {0.05f, 5}, {1.0f, 100}, {0.0099f, 0}, {0.0f, 0}, {-0.5f, 0},
        {1.0e12f, 0},  // absurd durations are no wait rather than an overflow
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettleSteps(c.seconds), c.steps) << c.seconds;
}

}  // namespace
