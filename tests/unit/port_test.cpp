// Serial port set-up: the line flags, and opening a port (a pty under a
// temporary sandbox root).
#include "seriallink_testutil.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A terminal state as a driver might report it: cooked, 300 bit/s, CS6,
// odd parity, two stop bits, hardware flow control and hang-up on close.
termios Found()
{
    // The flags and speed start at values far from a raw 9600 line, so each test can tell a field
    // that SetLineFlags changed from one it left as found. The memset gives the fields not named
    // below, such as the other control characters, a defined value.
    termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = ICRNL | IXON | BRKINT | PARMRK | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS6 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    // On Linux the speed is held in bits of c_cflag, so both calls have to come after the
    // assignment to c_cflag, which would otherwise wipe the speed out again.
    cfsetispeed(&t, B300);
    cfsetospeed(&t, B300);
    return t;
}

// Takes the state by value, so the caller's termios stays as it was and what comes back is the
// printed text alone.
std::string Flags(termios t, int baud, int bits, char parity, int stop)
{
    CaptureStdout();
    SetLineFlags(&t, baud, bits, parity, stop);
    return GetCapturedStdout();
}

// Input and output speed are checked apart, since termios has a setter for each and a change to
// one does not prove the other.
TEST(SetLineFlags, Speeds)
{
    const struct {
        int baud;
        speed_t code;
    } cases[] = {{4800, B4800},   {9600, B9600},   {19200, B19200},
                 {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto &c : cases) {
        termios t = Found();
        CaptureStdout();
        SetLineFlags(&t, c.baud, 8, 'N', 1);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(cfgetospeed(&t), c.code) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.code) << c.baud;
        EXPECT_TRUE(Printed(out, "set baud " + std::to_string(c.baud) + "\n"));
    }
    // A refused speed must leave 300 bit/s in place. 230400 is a real termios speed but not one
    // this code takes, and 9601 shows that a near miss is not rounded to 9600.
    for (int baud : {1200, 0, -9600, 230400, 9601}) {
        termios t = Found();
        CaptureStdout();
        SetLineFlags(&t, baud, 8, 'N', 1);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B300) << baud;  // as found
        EXPECT_EQ(cfgetispeed(&t), (speed_t)B300) << baud;
        EXPECT_TRUE(Printed(out, "Unsupport baud rate " + std::to_string(baud) + "\n"));
        EXPECT_FALSE(Printed(out, "set baud"));
    }
}

// The starting size is CS6, so the old size bits must be cleared before the new ones go in: CS6
// (octal 020) ORed with CS7 (040) would give 060, which is CS8. Sizes 9, 4 and 0 keep CS6. The
// text for 8 differs from that for 5 to 7, and the table matches each wording.
TEST(SetLineFlags, DataBits)
{
    const struct {
        int bits;
        tcflag_t size;
        const char *line;
    } cases[] = {{5, CS5, "set bits 5\n"},
                 {6, CS6, "set bits 6\n"},
                 {7, CS7, "set bits 7\n"},
                 {8, CS8, "set data bits 8\n"},
                 {9, CS6, "Unsupport data bits 9\n"},
                 {4, CS6, "Unsupport data bits 4\n"},
                 {0, CS6, "Unsupport data bits 0\n"}};
    for (const auto &c : cases) {
        termios t = Found();
        std::string out;
        CaptureStdout();
        SetLineFlags(&t, 9600, c.bits, 'N', 1);
        out = GetCapturedStdout();
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.bits;
        EXPECT_TRUE(Printed(out, c.line));
    }
}

// The letters are case-sensitive, so 'n' is refused like 'X' and the parity bits stay as found.
// 'E' has to clear PARODD as well as set PARENB, or a line found at odd parity would stay odd.
// After 'N' a leftover PARODD has no effect, because PARENB is off.
TEST(SetLineFlags, Parity)
{
    const struct {
        char parity;
        bool from_odd;  // driver reported odd parity (else none)
        tcflag_t cflag;  // PARENB | PARODD after
        tcflag_t inpck;
        const char *line;
    } cases[] = {
        {'N', true, PARODD, 0, "set parity N\n"},  // only PARENB is cleared
        {'N', false, 0, 0, "set parity N\n"},
        {'O', false, PARENB | PARODD, INPCK, "set parity O\n"},
        {'E', true, PARENB, INPCK, "set parity E\n"},
        {'E', false, PARENB, INPCK, "set parity E\n"},
        {'X', true, PARENB | PARODD, 0, "Unsupport parity X\n"},
        {'n', false, 0, 0, "Unsupport parity n\n"},
    };
    for (const auto &c : cases) {
        termios t = Found();
        if (!c.from_odd)
            t.c_cflag &= ~(PARENB | PARODD);
        CaptureStdout();
        SetLineFlags(&t, 9600, 8, c.parity, 1);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.cflag) << c.parity << c.from_odd;
        // Input flags are cleared first, so only INPCK can be left.
        EXPECT_EQ(t.c_iflag, c.inpck) << c.parity << c.from_odd;
        EXPECT_TRUE(Printed(out, c.line));
    }
}

// Rows 3 and 0 start from opposite states, two stop bits and one, so together they show that a
// refused count neither sets nor clears CSTOPB.
TEST(SetLineFlags, StopBits)
{
    const struct {
        int stop;
        bool from_two;
        tcflag_t cstopb;
        const char *line;
    } cases[] = {{1, true, 0, "set stop bits 1\n"},
                 {2, false, CSTOPB, "set stop bits 2\n"},
                 {3, true, CSTOPB, "Unsupport stop bits 3\n"},
                 {0, false, 0, "Unsupport stop bits 0\n"}};
    for (const auto &c : cases) {
        termios t = Found();
        if (!c.from_two)
            t.c_cflag &= ~CSTOPB;
        CaptureStdout();
        SetLineFlags(&t, 9600, 8, 'N', c.stop);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(t.c_cflag & CSTOPB, c.cstopb) << c.stop;
        EXPECT_TRUE(Printed(out, c.line));
    }
}

// Comparing the whole text fixes the order of the four steps as well as their wording: speed, data
// bits, parity, stop bits.
TEST(SetLineFlags, RawLineKeepsTheDriversOtherBits)
{
    termios t = Found();
    std::string out = Flags(t, 9600, 8, 'N', 1);
    EXPECT_EQ(out, "set baud 9600\nset data bits 8\nset parity N\nset stop bits 1\n");

    // Flags worked on a copy, so t is still the state from Found here and this call is the first
    // to change it. The capture just keeps the text out of the test's own output.
    CaptureStdout();
    SetLineFlags(&t, 9600, 8, 'N', 1);
    GetCapturedStdout();
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), (tcflag_t)(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), (tcflag_t)(CRTSCTS | HUPCL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // VMIN and VTIME keep the 3 and 7 from Found: SetLineFlags leaves the control characters
    // alone.
    EXPECT_EQ(t.c_cc[VMIN], 3);
    EXPECT_EQ(t.c_cc[VTIME], 7);

    // The same two bits, now clear at the start, must stay clear. With the check above this shows
    // that flow control and hang-up on close are neither switched on nor off.
    termios plain = Found();
    plain.c_cflag &= ~(CRTSCTS | HUPCL);
    CaptureStdout();
    SetLineFlags(&plain, 9600, 8, 'N', 1);
    GetCapturedStdout();
    EXPECT_EQ(plain.c_cflag & (CRTSCTS | HUPCL), 0u);
}

// The table describes a case-sensitive search for a word anywhere in the text, with Odd winning
// over Even: "Even/Odd" gives O and "Evenly" gives E, while "odd" and "EVEN" match nothing. No
// match, empty text and a null pointer all give N.
TEST(ParityLetter, FromTheConfiguredText)
{
    const struct {
        const char *text;
        char letter;
    } cases[] = {{"Odd", 'O'},   {"Even", 'E'},  {"None", 'N'},      {"", 'N'},
                 {"odd", 'N'},   {"EVEN", 'N'},  {"parity Odd", 'O'}, {"Even/Odd", 'O'},
                 {"Evenly", 'E'}, {nullptr, 'N'}};
    for (const auto &c : cases)
        EXPECT_EQ(ParityLetter(c.text), c.letter) << (c.text ? c.text : "(null)");
}

// ---- opening a port -----------------------------------------------------------

int OpenDescriptors()
{
    // The count includes "." and ".." and the descriptor opendir itself holds. That surplus is the
    // same on each call, so compare two counts and do not read one as the number of open files.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Gives each test a root directory of its own and a pseudo-terminal whose master plays the adapter
// while the slave plays the serial device. A test links a logical /dev name to the slave and opens
// it through Init. A descriptor stored in m_fd is closed by TearDown; any other one the test must
// close itself.
class PortOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned. m_had_root keeps an unset variable apart from one set to empty text, so
        // TearDown can restore either.
        const char *old = getenv("DLZ655_ROOT");
        m_had_root = old != nullptr;
        if (m_had_root)
            m_old_root = old;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/dlz655-port-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(mkdir((m_root + "/dev").c_str(), 0755), 0);
        setenv("DLZ655_ROOT", m_root.c_str(), 1);

        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. The
        // master is made non-blocking so that a test can read it to prove that nothing arrived,
        // without hanging.
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(fcntl(m_master, F_SETFL, O_NONBLOCK), 0);
        // The slave cannot be opened until the master has been granted and unlocked. ptsname
        // returns a static buffer that a later call overwrites, so the name is copied into a
        // string.
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        m_slave = ptsname(m_master);
        m_fd = -1;
    }

    void TearDown() override
    {
        // Tests that close the master set m_master to -1. Without that this would close the number
        // a second time, and by then it could belong to another file.
        if (m_fd >= 0)
            close(m_fd);
        if (m_master >= 0)
            close(m_master);
        // rmdir removes empty directories only, so the links go first, then dev, then the root. A
        // link the test has already removed makes unlink fail, which is ignored.
        for (const std::string &link : m_links)
            unlink(link.c_str());
        rmdir((m_root + "/dev").c_str());
        rmdir(m_root.c_str());
        if (m_had_root)
            setenv("DLZ655_ROOT", m_old_root.c_str(), 1);
        else
            unsetenv("DLZ655_ROOT");
    }

    // Makes the logical device path lead to target under the root.
    void Link(const char *logical, const std::string &target)
    {
        // With a root of /tmp/dlz655-port-abc123, "/dev/ttyUSB0" becomes
        // /tmp/dlz655-port-abc123/dev/ttyUSB0, a link to something like /dev/pts/3. symlink fails
        // if the name exists, so a test must unlink the old one before it links the same name
        // again.
        std::string host = m_root + logical;
        ASSERT_EQ(symlink(target.c_str(), host.c_str()), 0);
        m_links.push_back(host);
    }

    // Returns the descriptor, which the caller then owns, or the negative code of the step that
    // failed: -1 open, -2 tcgetattr, -3 tcsetattr. The printed text replaces whatever out held.
    int Init(const char *path, int baud, int bits, char parity, int stop, std::string *out)
    {
        CaptureStdout();
        int fd = MyModbusDrvInit(path, baud, bits, parity, stop);
        *out = GetCapturedStdout();
        return fd;
    }

    std::string m_root, m_old_root, m_slave;
    std::vector<std::string> m_links;
    bool m_had_root = false;
    int m_master = -1, m_fd = -1;
};

TEST_F(PortOpen, OpensTheLogicalPathRawAndNonBlocking)
{
    Link("/dev/ttyUSB0", m_slave);
    // Dirties the shared transmit state first, so the zeros checked at the end can only come from
    // the opening.
    memset(txbuffer, 0x5A, sizeof txbuffer);
    txsize = 77;
    waitAddr = 9;

    std::string out;
    m_fd = Init(szPort[0], 9600, 8, ParityLetter("None"), 1, &out);
    ASSERT_GE(m_fd, 0) << out;
    EXPECT_EQ(out, "debug: MyModbusDrvInit enter \n"
                   "set baud 9600\nset data bits 8\nset parity N\nset stop bits 1\n"
                   "MyModbusDrvInit OK, fdModbus=" + std::to_string(m_fd));

    // The settings are read back from the terminal, which proves that they were applied and not
    // merely prepared in a struct.
    termios t;
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), (tcflag_t)(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    EXPECT_NE(fcntl(m_fd, F_GETFL) & O_NONBLOCK, 0);
    uint8 b;
    // Nothing was sent, so a non-blocking read has to come back at once with EAGAIN; a blocking
    // port would hang the test here. errno is cleared so that an older value cannot pass for the
    // result.
    errno = 0;
    EXPECT_EQ(read(m_fd, &b, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(Bytes(txbuffer, txbuffer + TXBUFFER_SIZE), Bytes(TXBUFFER_SIZE, 0));
    EXPECT_EQ(txsize, 0);
    EXPECT_EQ(waitAddr, 0);
}

TEST_F(PortOpen, BytesPassUntranslated)
{
    Link("/dev/ttyUSB0", m_slave);
    std::string out;
    m_fd = Init("/dev/ttyUSB0", 19200, 8, 'N', 1, &out);
    ASSERT_GE(m_fd, 0) << out;
    // CR, XON, XOFF, ^C, DEL and a high byte: no mapping, flow control or signals.
    const Bytes sent = {0x0D, 0x11, 0x13, 0x03, 0x7F, 0xFF, 0x0A};
    ASSERT_EQ(write(m_master, sent.data(), sent.size()), (ssize_t)sent.size());
    Bytes got;
    // A terminal read may return fewer bytes than were written, so the pieces are gathered until
    // all seven are there. Each wait ends after two seconds, and the comparison below then shows
    // what was missing.
    while (got.size() < sent.size()) {
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        uint8 buf[16];
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, sent);
    uint8 echo[16];
    EXPECT_EQ(read(m_master, echo, sizeof echo), -1);  // nothing echoed back
}

// The master stays open between the two openings, so the pty still has the first speed when the
// second begins; 19200 therefore has to replace 9600 in both directions.
TEST_F(PortOpen, NewSpeedReplacesTheLastOne)
{
    Link("/dev/ttyUSB0", m_slave);
    std::string out;
    int first = Init("/dev/ttyUSB0", 9600, 8, 'N', 1, &out);
    ASSERT_GE(first, 0) << out;
    close(first);

    m_fd = Init("/dev/ttyUSB0", 19200, 8, 'N', 1, &out);
    ASSERT_GE(m_fd, 0) << out;
    termios t;
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B19200);
}

// The first opening leaves 57600 on the pty. The second asks for 1200, which is refused, yet it
// succeeds with 57600 unchanged: a bad speed is reported but is no reason to fail.
TEST_F(PortOpen, UnsupportedSpeedStillOpensAtTheSpeedFound)
{
    Link("/dev/ttyUSB0", m_slave);
    std::string out;
    int first = Init("/dev/ttyUSB0", 57600, 8, 'N', 1, &out);
    ASSERT_GE(first, 0) << out;
    close(first);

    m_fd = Init("/dev/ttyUSB0", 1200, 8, 'N', 1, &out);
    ASSERT_GE(m_fd, 0) << out;
    EXPECT_TRUE(Printed(out, "Unsupport baud rate 1200\n"));
    EXPECT_TRUE(Printed(out, "MyModbusDrvInit OK, fdModbus="));
    termios t;
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B57600);
}

// The table counts from zero, so port three is szPort[2]. With ttyUSB2 the only name linked,
// opening szPort[0] must fail and szPort[2] must succeed.
TEST_F(PortOpen, PortThreeIsTtyUSB2)
{
    EXPECT_STREQ(szPort[0], "/dev/ttyUSB0");
    EXPECT_STREQ(szPort[1], "/dev/ttyUSB1");
    EXPECT_STREQ(szPort[2], "/dev/ttyUSB2");
    EXPECT_STREQ(szPort[3], "/dev/ttyUSB3");
    Link("/dev/ttyUSB2", m_slave);
    std::string out;
    EXPECT_LT(Init(szPort[0], 9600, 8, 'N', 1, &out), 0);
    m_fd = Init(szPort[2], 9600, 8, 'N', 1, &out);
    EXPECT_GE(m_fd, 0) << out;
}

// The message has to name /dev/ttyUSB0 as the caller gave it and not the path under the sandbox
// root. An equal descriptor count before and after shows that the failure leaks nothing.
TEST_F(PortOpen, MissingAdapterIsMinusOneWithTheLogicalPath)
{
    int before = OpenDescriptors();
    std::string out;
    EXPECT_EQ(Init("/dev/ttyUSB0", 9600, 8, 'N', 1, &out), -1);
    EXPECT_EQ(out, "debug: MyModbusDrvInit enter \n"
                   "open /dev/ttyUSB0 Failed, errno: " + std::to_string(ENOENT) + "\n");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PortOpen, NotATerminalIsMinusTwoAndClosed)
{
    std::string file = m_root + "/plain";
    int f = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);
    // The plain file is listed with the links so that TearDown deletes it too; otherwise the root
    // would not be empty and could not be removed.
    m_links.push_back(file);
    Link("/dev/ttyUSB1", file);

    int before = OpenDescriptors();
    std::string out;
    EXPECT_EQ(Init(szPort[1], 9600, 8, 'N', 1, &out), -2);
    EXPECT_TRUE(Printed(out, "tcgetattr failed. errno: " + std::to_string(ENOTTY) + "\n"));
    // The failure comes before any line flag is worked out, so no speed message may appear.
    EXPECT_FALSE(Printed(out, "set baud"));
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PortOpen, RefusedSettingsAreMinusThreeAndClosed)
{
    Link("/dev/ttyUSB0", m_slave);
    std::string out;
    // This opening leaves 9600, 8, N, 1 on the pty. The next one then differs in the data bits
    // alone, which is what makes the refusal visible as an error.
    int first = Init("/dev/ttyUSB0", 9600, 8, 'N', 1, &out);
    ASSERT_GE(first, 0) << out;
    close(first);

    // A pty keeps CS8; asked for nothing but 7 bits, glibc reports EINVAL.
    int before = OpenDescriptors();
    m_fd = Init("/dev/ttyUSB0", 9600, 7, 'N', 1, &out);
    if (m_fd >= 0)
        GTEST_SKIP() << "this platform accepts the refused setting on a pty";
    EXPECT_EQ(m_fd, -3);
    EXPECT_TRUE(Printed(out, "set bits 7\n"));
    EXPECT_TRUE(Printed(out, "tcsetattr failed. errno: " + std::to_string(EINVAL) + "\n"));
    EXPECT_FALSE(Printed(out, "MyModbusDrvInit OK"));
    EXPECT_EQ(OpenDescriptors(), before);
}

// ---- a port whose adapter goes away -------------------------------------------

// What a descriptor names now ("/dev/pts/3", "pipe:[123]").
std::string Names(int fd)
{
    // readlink adds no terminating zero, so the string is built from the returned length. A number
    // that is not open gives an empty string.
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

TEST_F(PortOpen, LineHungUpWhenTheFarEndIsGone)
{
    int slave = open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    int live[2], orphan[2];
    ASSERT_EQ(pipe(live), 0);
    ASSERT_EQ(pipe(orphan), 0);
    close(orphan[1]);
    // Yields a number that was valid a moment ago and is now closed. Nothing may open a descriptor
    // before the check below, or the number could be in use again.
    int closed = dup(live[0]);
    close(closed);

    // A live terminal and a pipe with its writer are up; a pipe without a writer and a closed
    // number are hung up. -1 stands apart: a port that was never opened does not count as hung up.
    EXPECT_FALSE(LineHungUp(slave));
    EXPECT_FALSE(LineHungUp(live[0]));
    EXPECT_TRUE(LineHungUp(orphan[0]));
    EXPECT_TRUE(LineHungUp(closed));
    EXPECT_FALSE(LineHungUp(-1));
    close(m_master);  // the adapter pulled out
    m_master = -1;
    EXPECT_TRUE(LineHungUp(slave));
    uint8 b;
    EXPECT_EQ(read(slave, &b, 1), 0);  // what the collectors then see

    close(slave);
    close(live[0]);
    close(live[1]);
    close(orphan[0]);
}

TEST_F(PortOpen, LostPortIsLetGoAndOpenedAgainOnItsNumber)
{
    Link("/dev/ttyUSB1", m_slave);
    std::string out;
    // The speed of 19200 and two stop bits are easy to recognise later, when the reopened port
    // must have them without being told again.
    m_fd = Init(szPort[1], 19200, 8, 'N', 2, &out);
    ASSERT_GE(m_fd, 0) << out;
    // A temporary file takes the place of the system log, so the lines written during the test can
    // be read back at the end.
    syslog_fd = tmpfile();
    ASSERT_NE(syslog_fd, nullptr);
    time_t now = ClockNow();
    struct tm t;
    localtime_r(&now, &t);
    // KeepPort is expected to return 1 while the port is usable and 0 while it is lost. The lambda
    // checks that and hands back the printed text, so an empty string means a silent call.
    auto keep = [&](int expect) {
        CaptureStdout();
        EXPECT_EQ(KeepPort(m_fd, "Test GetData()", &t), expect);
        return GetCapturedStdout();
    };

    // No tool the daemon runs may hold the line: under each state of the
    // number its descriptor closes on exec.
    auto closes_on_exec = [&] { return (fcntl(m_fd, F_GETFD) & FD_CLOEXEC) != 0; };
    EXPECT_TRUE(closes_on_exec());
    EXPECT_EQ(keep(1), "");  // live: nothing to do
    EXPECT_FALSE(PortLost(m_fd, "Test GetData()", &t));

    // Pulled out: lost once, the device let go, the number kept by a line
    // that reads as hung up.
    close(m_master);
    m_master = -1;
    unlink(m_links.back().c_str());
    EXPECT_EQ(keep(0), "#### Port /dev/ttyUSB1 lost ####\n");
    // rfind with start position 0 matches at the beginning only, so this asks whether the name
    // starts with "pipe:". m_fd has kept its value while what it refers to has changed.
    EXPECT_EQ(Names(m_fd).rfind("pipe:", 0), 0u) << Names(m_fd);
    EXPECT_TRUE(LineHungUp(m_fd));
    EXPECT_TRUE(closes_on_exec());
    // The loss is announced once; further calls while the port is still gone print nothing, though
    // PortLost goes on returning true.
    EXPECT_EQ(keep(0), "");
    EXPECT_TRUE(PortLost(m_fd, "Test GetData()", &t));

    // Something that is no terminal under the name: still gone.
    std::string plain = m_root + "/plain";
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
    m_links.push_back(plain);
    Link("/dev/ttyUSB1", plain);
    // The name can be opened but is no terminal, so the attempt stops at tcgetattr and the port
    // stays lost. The link is then removed so that the same name can be made again.
    EXPECT_TRUE(Printed(keep(0), "tcgetattr failed."));
    unlink(m_links.back().c_str());

    // Plugged in again: a new line under the same name, on the same number,
    // with the settings of the first opening.
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m_master, 0);
    ASSERT_EQ(grantpt(m_master), 0);
    ASSERT_EQ(unlockpt(m_master), 0);
    std::string slave = ptsname(m_master);
    Link("/dev/ttyUSB1", slave);
    out = keep(1);
    EXPECT_TRUE(Printed(out, "set baud 19200\nset data bits 8\nset parity N\nset stop bits 2\n"));
    EXPECT_TRUE(Printed(out, "\n#### Port /dev/ttyUSB1 back ####\n"));
    // The old number now leads to the new slave, so code that holds m_fd can carry on without
    // learning a new descriptor.
    EXPECT_EQ(Names(m_fd), slave);
    EXPECT_TRUE(closes_on_exec());
    termios tio;
    ASSERT_EQ(tcgetattr(m_fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B19200);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(fcntl(m_fd, F_GETFL) & O_NONBLOCK, 0);
    // A byte written to the kept number has to turn up at the new master, which proves that the
    // number is joined to the new line in use as well as in name.
    ASSERT_EQ(write(m_fd, "\x42", 1), 1);
    pollfd p = {m_master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(keep(1), "");

    // A stream that was just written has to be repositioned before it may be read, and the log
    // lines start at the beginning.
    rewind(syslog_fd);
    char line[256];
    std::string log;
    while (fgets(line, sizeof line, syslog_fd) != nullptr)
        log += line + 10;  // after "HH:MM:SS, "
    // Closing deletes the temporary file. The pointer is cleared so that nothing later writes to a
    // closed stream.
    fclose(syslog_fd);
    syslog_fd = nullptr;
    // One line for the loss and one for the return: the silent calls and the failed try on the
    // plain file left nothing in the log.
    EXPECT_EQ(log, "Test GetData() : port /dev/ttyUSB1 lost\n"
                   "Test GetData() : port /dev/ttyUSB1 back\n");
}

// The pipe has lost its writer, so LineHungUp would be true for it, yet it did not come from
// MyModbusDrvInit. PortLost is then false, KeepPort returns 1 without printing, and the descriptor
// is still the same kind of pipe. -1 is passed over in the same way.
TEST(KeepPort, PortsItDidNotOpenAreLeftAlone)
{
    int orphan[2];
    ASSERT_EQ(pipe(orphan), 0);
    close(orphan[1]);
    CaptureStdout();
    EXPECT_FALSE(PortLost(orphan[0], "Test GetData()", nullptr));
    EXPECT_EQ(KeepPort(orphan[0], "Test GetData()", nullptr), 1);
    EXPECT_EQ(KeepPort(-1, "Test GetData()", nullptr), 1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(Names(orphan[0]).rfind("pipe:", 0), 0u);
    close(orphan[0]);
}

}  // namespace
