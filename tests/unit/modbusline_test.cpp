// The line set-up the two Modbus families share: the configuration of the
// port asked for, the port opened or the descriptor taken, Init's result.
#include "families/modbusline.h"

#include "sandbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class ModbusLine : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        Dlsetting("\toption delay_time_1 '250000'\n\toption delay_time_2 '999'",
                  "\toption com1_baud '19200'\n\toption com2_baud '4800'\n"
                  "\toption com3_baud '2400'");
        MakeDirs("/dev");
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        // Port 1 leads to a terminal; ports 2 and 3 to nothing.
        ASSERT_EQ(symlink(ptsname(m_master), Host("/dev/ttyUSB0").c_str()), 0);
    }
    void TearDown() override
    {
        if (m_fd > 2)
            close(m_fd);
        if (m_master >= 0)
            close(m_master);
        unlink(Host("/dev/ttyUSB0").c_str());
        Sandbox::TearDown();
    }

    int m_master = -1;
    int m_fd = -1;
};

TEST_F(ModbusLine, StartReadsThePortsSettingsThenOpensOrTakesTheLine)
{
    struct Case {
        int port;
        bool open;
        int fd;  // the descriptor handed in
        int baud;
        bool opened;  // a descriptor of its own, which is the result
        int result;   // otherwise
    } cases[] = {
        {1, true, 77, 19200, true, 0},
        {2, true, 77, 4800, false, -1},  // nothing behind the port
        {3, false, 77, 2400, false, 0},  // the line of another object taken
        {1, false, -1, 19200, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port * 10 + c.open);
        DLConfig cfg = {};
        cfg.m_delay_time_2 = 42;
        bool pending = true;
        m_fd = -1;
        CaptureStdout();
        int result = StartModbusLine(cfg, m_fd, pending, c.port, c.open, false, c.fd);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(cfg.m_com_port, c.port);
        EXPECT_EQ(cfg.m_baud, c.baud);
        EXPECT_EQ(cfg.m_delay_time_1, 250000);
        EXPECT_EQ(cfg.m_delay_time_2, 42);  // the native family's delay is not read
        EXPECT_TRUE(pending);               // no look-up asked for
        EXPECT_NE(out.find("#### GetDLConfig Start ####"), std::string::npos);
        if (c.opened) {
            EXPECT_GT(m_fd, 2);
            EXPECT_NE(m_fd, c.fd);
            EXPECT_EQ(result, m_fd);
            EXPECT_NE(out.find("port = /dev/ttyUSB0 \n"), std::string::npos);
        } else {
            EXPECT_EQ(result, c.result);
            if (c.open)
                EXPECT_LT(m_fd, 0);
            else
                EXPECT_EQ(m_fd, c.fd);
        }
        if (m_fd > 2)
            close(m_fd);
        m_fd = -1;
    }
}

TEST_F(ModbusLine, UseSetsPortAndDescriptorOnly)
{
    DLConfig cfg = {};
    cfg.m_baud = 9600;
    int fd = 5;
    UseModbusLine(cfg, fd, 4, 11);
    EXPECT_EQ(cfg.m_com_port, 4);
    EXPECT_EQ(fd, 11);
    EXPECT_EQ(cfg.m_baud, 9600);
}

TEST_F(ModbusLine, LocalTimeLandsInTheStorageGivenAndIsPrinted)
{
    struct tm now = {};
    now.tm_year = -1;
    CaptureStdout();
    struct tm *t = TakeLocalTime(now);
    std::string out = GetCapturedStdout();
    ASSERT_EQ(t, &now);
    EXPECT_GE(now.tm_year, 124);
    CaptureStdout();
    PrintLocalTime(&now);
    EXPECT_EQ(out, GetCapturedStdout());
}

}  // namespace
