// Our serial link against a third-party Modbus RTU server (libmodbus): our
// requests and CRC must be what a standard slave accepts, and its answers
// what our collector finds. The line is a pty pair joined by socat.
#include "seriallink/seriallink.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const int kSlave = 1;
const int kHoldingStart = 0x0100;  // a high address byte shows the byte order
const uint16_t kHolding[] = {0x0929, 0x0002, 0xFFFF, 0x1234, 0x8000, 0x0000, 0x00FF, 0xABCD};
const int kInputStart = 0x0010;
const uint16_t kInput[] = {0x0001, 0x7FFF, 0x4321};
const int kHoldingCount = sizeof kHolding / sizeof kHolding[0];
const int kInputCount = sizeof kInput / sizeof kInput[0];

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool OnPath(const char *tool)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + tool;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// A child process that is stopped and reaped when the guard goes, also when
// an assertion ended the test early.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { Stop(); }

    // Forks; the child runs body() and exits with its result. It is killed
    // if the test process dies first.
    template <class Body>
    bool Start(Body body)
    {
        fflush(stdout);
        fflush(stderr);
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(99);
            _exit(body());
        }
        return m_pid > 0;
    }

    // True while it runs; after it ended, its status is in *status.
    bool Running(int *status = nullptr)
    {
        if (m_pid <= 0)
            return false;
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            if (status != nullptr)
                *status = st;
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        double deadline = Now() + 2.0;
        while (Running() && Now() < deadline)
            usleep(10000);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

int DevNullStdio()
{
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return -1;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2)
        close(null);
    return 0;
}

// The libmodbus RTU server: answers from a mapping of known registers until
// it is stopped. Reports readiness with one byte on ready_fd.
int ServeRegisters(const std::string &path, int ready_fd)
{
    modbus_t *ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, kSlave) != 0 || modbus_connect(ctx) != 0)
        return 3;
    modbus_mapping_t *map = modbus_mapping_new_start_address(
        0, 0, 0, 0, kHoldingStart, kHoldingCount, kInputStart, kInputCount);
    if (map == nullptr)
        return 4;
    for (int i = 0; i < kHoldingCount; ++i)
        map->tab_registers[i] = kHolding[i];
    for (int i = 0; i < kInputCount; ++i)
        map->tab_input_registers[i] = kInput[i];
    char one = 1;
    if (write(ready_fd, &one, 1) != 1)
        return 5;
    close(ready_fd);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, map);
        else if (rc < 0 && (errno == EBADF || errno == EIO))
            return 6;
    }
}

class interop_LibmodbusServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OnPath("socat"))
            GTEST_SKIP() << "socat (Debian package socat) is not installed";
        char tmpl[] = "/tmp/dlz655-interop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        const char *old = getenv("DLZ655_ROOT");
        m_had_root = old != nullptr;
        if (m_had_root)
            m_old_root = old;
        setenv("DLZ655_ROOT", m_root.c_str(), 1);
        ASSERT_EQ(mkdir((m_root + "/dev").c_str(), 0755), 0);

        // The daemon's port is one end; the server's is the other.
        m_ours = m_root + "/dev/ttyUSB0";
        m_theirs = m_root + "/dev/server";
        std::string a = "pty,raw,echo=0,link=" + m_theirs;
        std::string b = "pty,raw,echo=0,link=" + m_ours;
        ASSERT_TRUE(m_socat.Start([&] {
            if (DevNullStdio() != 0)
                return 98;
            execlp("socat", "socat", a.c_str(), b.c_str(), (char *)nullptr);
            return 97;
        }));
        double deadline = Now() + 5.0;
        struct stat st;
        while ((stat(m_ours.c_str(), &st) != 0 || stat(m_theirs.c_str(), &st) != 0) &&
               m_socat.Running() && Now() < deadline)
            usleep(10000);
        ASSERT_EQ(stat(m_ours.c_str(), &st), 0) << "socat made no pty pair";
        ASSERT_EQ(stat(m_theirs.c_str(), &st), 0) << "socat made no pty pair";

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        bool started = m_server.Start([&] {
            close(ready[0]);
            return ServeRegisters(m_theirs, ready[1]);
        });
        close(ready[1]);
        char byte = 0;
        struct pollfd pfd = {ready[0], POLLIN, 0};
        bool is_ready = started && poll(&pfd, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        ASSERT_TRUE(is_ready) << "the libmodbus server did not start";

        m_fd = MyModbusDrvInit("/dev/ttyUSB0", 9600, 8, 'N', 1);
        ASSERT_GE(m_fd, 0);
    }

    void TearDown() override
    {
        if (m_fd >= 0)
            close(m_fd);
        m_server.Stop();
        m_socat.Stop();
        if (!m_root.empty()) {
            unlink(m_ours.c_str());
            unlink(m_theirs.c_str());
            rmdir((m_root + "/dev").c_str());
            rmdir(m_root.c_str());
            if (m_had_root)
                setenv("DLZ655_ROOT", m_old_root.c_str(), 1);
            else
                unsetenv("DLZ655_ROOT");
        }
    }

    // Which collector takes the answer, as the family that uses it does.
    enum Collector { kNative, kCyberPower, kADtek };

    // Our read request, the daemon's way; the accepted answer or null.
    uint8 *Read(uint8 function, int address, int count, Collector how = kNative)
    {
        MClearRX();
        txsize = 8;
        waitAddr = kSlave;
        waitFCode = function;
        BuildMessage(kSlave, function, address, count);
        MStartTX(m_fd);
        int size = 5 + 2 * count;
        if (how == kNative)
            return GetRespond(m_fd, size, 1000000);
        // These two families sleep before collecting and take a failed first
        // read for no answer; here a bounded wait for the first byte stands
        // in for their sleep, so a slow machine does not fail the test.
        struct pollfd pfd = {m_fd, POLLIN, 0};
        poll(&pfd, 1, 2000);
        if (how == kCyberPower)
            return GetCyberPowerRespond(m_fd, size, 200000);
        return GetADtekRespond(m_fd, size, 200000);
    }

    std::string m_root, m_ours, m_theirs, m_old_root;
    bool m_had_root = false;
    Child m_socat, m_server;
    int m_fd = -1;
};

std::vector<uint16_t> Words(const uint8 *frame, int count)
{
    std::vector<uint16_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back((uint16_t)(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    return out;
}

TEST_F(interop_LibmodbusServer, ReadsRegistersWithOurRequestAndCollector)
{
    struct Case {
        const char *name;
        Collector how;
        uint8 function;
        int address;
        int count;
        std::vector<uint16_t> want;
    };
    const Case cases[] = {
        {"one holding register", kNative, 0x03, kHoldingStart, 1, {0x0929}},
        {"holding block, high and low bytes", kNative, 0x03, kHoldingStart + 1, 4,
         {0x0002, 0xFFFF, 0x1234, 0x8000}},
        {"whole holding map", kNative, 0x03, kHoldingStart, kHoldingCount,
         std::vector<uint16_t>(kHolding, kHolding + kHoldingCount)},
        {"input registers, CyberPower collector", kCyberPower, 0x04, kInputStart, 3,
         {0x0001, 0x7FFF, 0x4321}},
        // Not a register for which the sensor collector has a stand-in
        // answer: the value can only have come from the server.
        {"one holding register, ADtek collector", kADtek, 0x03, kHoldingStart + 3, 1, {0x1234}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8 *p = Read(c.function, c.address, c.count, c.how);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], kSlave);
        EXPECT_EQ(p[1], c.function);
        ASSERT_EQ(p[2], 2 * c.count);
        EXPECT_EQ(CheckCRC(p, 5 + 2 * c.count), 1);
        EXPECT_EQ(Words(p, c.count), c.want);
    }
}

TEST_F(interop_LibmodbusServer, WriteMultipleRegistersBuiltByHandIsAccepted)
{
    const uint16_t values[] = {0xBEEF, 0x0102, 0x0000};
    const int n = 3;
    const int address = kHoldingStart + 2;
    MClearRX();
    txsize = 9 + 2 * n;
    waitAddr = kSlave;
    waitFCode = 0x10;
    uint8 head[] = {kSlave, 0x10, (uint8)(address >> 8), (uint8)(address & 0xFF), 0, n, 2 * n};
    memcpy(txbuffer, head, sizeof head);
    for (int i = 0; i < n; ++i) {
        txbuffer[7 + 2 * i] = (uint8)(values[i] >> 8);
        txbuffer[8 + 2 * i] = (uint8)(values[i] & 0xFF);
    }
    MakeReadDataCRC(txbuffer, txsize);
    MStartTX(m_fd);
    uint8 *p = GetRespond(m_fd, 8, 1000000);
    ASSERT_NE(p, nullptr) << "libmodbus refused our frame (CRC or layout)";
    EXPECT_EQ(std::vector<uint8>(p, p + 6), std::vector<uint8>(head, head + 6));
    EXPECT_EQ(CheckCRC(p, 8), 1);

    // The server's mapping changed: read the block back, around it too.
    p = Read(0x03, kHoldingStart + 1, n + 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Words(p, n + 2), (std::vector<uint16_t>{kHolding[1], 0xBEEF, 0x0102, 0x0000, kHolding[5]}));
}

TEST_F(interop_LibmodbusServer, ExceptionAnswerIsNotTakenForData)
{
    // One register past the map: libmodbus answers 0x83 "illegal data address".
    uint8 *p = Read(0x03, kHoldingStart + kHoldingCount - 1, 2);
    EXPECT_EQ(p, nullptr);
    // What came stays in the buffer, and is libmodbus's exception frame.
    EXPECT_EQ(respond_buff[0], kSlave);
    EXPECT_EQ(respond_buff[1], 0x83);
    EXPECT_EQ(respond_buff[2], MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(CheckCRC(respond_buff, 5), 1);

    // The line is usable again at once.
    p = Read(0x03, kHoldingStart, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Words(p, 1), std::vector<uint16_t>{kHolding[0]});
}

}  // namespace
