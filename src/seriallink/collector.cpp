// Response collectors: poll the non-blocking port, gather the bytes and
// find the expected answer frame; and the drains that empty a port.
#include "seriallink/seriallink.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

uint8 respond_buff[RESPOND_SIZE];
int have_respond = 0;

ssize_t (*SerialRead)(int fd, void *buf, size_t count) = read;
int (*SerialPoll)(struct pollfd *fds, nfds_t nfds, int timeout_ms) = poll;

static const int PASS_US = 200000;   // GetRespond's fixed pause
static const int FAMILY_CHUNK = 511;  // drain read size of the device-family collectors

// Frame length the acceptance rule gives for the candidate at f (at least
// 7 bytes readable), or 0 when the code or its condition rules it out.
static int AcceptLength(const uint8 *f)
{
    switch (f[1]) {
    case 0x00: return f[2] == 8 ? 13 : 0;
    case 0x03: return f[2] + 5;
    case 0x05:
    case 0x10:
    case 0x11: return 8;
    case 0x30: return f[2] == 15 ? 15 : 0;
    case 0x31:
    case 0x32:
    case 0x33: return f[2];
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x45:
    case 0x48: case 0x49: case 0x4A: case 0x4B:
        return f[2] == 14 ? 14 : 0;
    // The coordinator says 15 but sends the 14-byte acknowledgement.
    case 0x4E: return f[2] == 15 ? 14 : 0;
    case 0xFF: return (f[2] == 0x00 && f[3] == 0x01 && f[4] == 0x01 && f[5] == 0x06) ? 8 : 0;
    default: return 0;
    }
}

int FindFrame(const uint8 *buf, int len, uint8 addr, uint8 fcode, int *frame_len)
{
    if (buf == nullptr)
        return -1;
    for (int i = 0; i < len - 6; ++i) {
        if (buf[i] != addr || buf[i + 1] != fcode)
            continue;
        int flen = AcceptLength(buf + i);
        // Address, code, length byte and CRC at least; never past the bytes.
        if (flen < 5 || flen > len - i || !CheckCRC(buf + i, flen))
            continue;
        if (frame_len != nullptr)
            *frame_len = flen;
        return i;
    }
    return -1;
}

const char *FrameLabel(const uint8 *frame)
{
    if (frame == nullptr)
        return nullptr;
    switch (frame[1]) {
    case 0x00: return "Query recv";
    case 0x03: return "Read recv";
    case 0x05:
        switch (frame[3]) {
        case 0x00: return "Enable Priority 3 recv";
        case 0x01: return "Shutdown System recv";
        case 0x10: return "Reboot System recv";
        default: return nullptr;
        }
    case 0x10:
    case 0x11: return "Write recv";
    case 0x30: return "White List count recv";
    case 0x31: return "White List SN recv";
    case 0x32: return "Read Status recv";
    case 0x33: return "0x33 Read recv";
    case 0x40: return "Clear White List recv";
    case 0x41: return "Write White List recv";
    case 0x42: return "Add White List recv";
    case 0x43: return "Delete White List recv";
    case 0x45: return "Reboot Specify recv";
    case 0x48: return "Update FW ver recv";
    case 0x49: return "Update FW data recv";
    case 0x4A: return " LBD Device Rejoin the Network recv";
    case 0x4B: return "LBD Re-register recv";
    case 0x4E: return "Control LBS White-List recv";
    case 0xFF: return "Allocate recv";
    default: return nullptr;
    }
}

// Reads until the line has nothing more (a failed read or end of file), but
// never more than DRAIN_LIMIT bytes: a line full of noise must not hold us.
static void Drain(int fd, int chunk)
{
    long total = 0;
    while (total < DRAIN_LIMIT) {
        ssize_t n = SerialRead(fd, respond_buff, (size_t)chunk);
        if (n <= 0)
            break;
        DebugPrint(respond_buff, (int)n, "Clean");
        total += n;
    }
}

static void PrintReadError(int err)
{
    printf("read error code=%d (%s) \n", err, strerror(err));
}

// One read through the seam. A line that hung up (its adapter unplugged)
// reads as end of file or fails with EIO: that is -1 with errno EIO and
// *hung set. A tty left with VMIN 0 also reads 0 bytes, when merely idle;
// that 0 is passed on.
static ssize_t LineRead(int fd, void *buf, size_t count, bool *hung)
{
    *hung = false;
    ssize_t n = SerialRead(fd, buf, count);
    if (n > 0)
        return n;
    int err = errno;
    if (n == 0 ? LineHungUp(fd) : err == EIO) {
        *hung = true;
        errno = EIO;
        return -1;
    }
    errno = err;
    return n;
}

static void Pause(int us)
{
    ClockSleepUs((useconds_t)(us > 0 ? us : 0));
}

// ---- collecting on arrival ---------------------------------------------------
// With the setting on, a collector spends each of its steps waiting for the
// port to become readable instead of sleeping through it, and reads what
// arrives at once. The steps, their number and what is accepted stay as they
// are: a step is over when its time is, so no exchange waits longer.

static bool OnArrival()
{
    return g_on_arrival != 0;
}

static long long NowUs()
{
    return ClockMonotonicUs();
}

// A step that ends at end_us (monotonic microseconds).
struct Step {
    enum { NOISE_BYTES = 8 };
    long long end_us;

    explicit Step(int us) : end_us(NowUs() + (us > 0 ? us : 0)) {}

    // True when the port has bytes (or news: a hang-up) before the step is
    // over; false when the step is over.
    bool Readable(int fd) const
    {
        for (;;) {
            long long left = end_us - NowUs();
            if (left <= 0)
                return false;
            struct pollfd p = {fd, POLLIN, 0};
            int r = ClockPoll(SerialPoll, &p, 1, (int)((left + 999) / 1000));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR) {
                Rest();  // a port poll cannot watch: sleep the step out
                return false;
            }
        }
    }

    // Sleeps what is left of the step: after a wake-up that brought nothing
    // (or a full buffer), so that a line which keeps waking us never spins.
    void Rest() const { Wait(end_us); }

    // Sleeps while the bytes still missing cannot have come yet at the
    // line's pace (byte_us a byte), at most to the end of the step: one
    // wake-up per answer rather than one per byte. When enough bytes are in
    // but form no frame (noise), the next look waits a few bytes' time, so
    // a noisy line is not searched and printed byte by byte.
    void Expect(int missing, long byte_us) const
    {
        if (byte_us > 0)
            Wait(NowUs() + (long long)(missing > 0 ? missing : NOISE_BYTES) * byte_us);
    }

private:
    void Wait(long long until_us) const
    {
        long long left = (until_us < end_us ? until_us : end_us) - NowUs();
        if (left > 0)
            Pause((int)left);
    }
};

// Microseconds one byte takes on the serial line fd (start bit, data bits,
// parity, stop bits at its speed); 0 when fd is no terminal.
static long ByteTimeUs(int fd)
{
    static const struct {
        speed_t code;
        long baud;
    } SPEEDS[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                  {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return 0;
    speed_t code = cfgetispeed(&tio);
    for (const auto &sp : SPEEDS) {
        if (sp.code != code)
            continue;
        tcflag_t size = tio.c_cflag & CSIZE;
        int bits = 1 + (size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8) +
                   ((tio.c_cflag & PARENB) ? 1 : 0) + ((tio.c_cflag & CSTOPB) ? 2 : 1);
        return bits * 1000000L / sp.baud;
    }
    return 0;
}

// The bytes of one GetRespond read at p: console lines, counts, and the
// search once min_len bytes are in. The accepted frame, or null.
static uint8 *TakeRead(int n, int *p, int *gathered, int min_len)
{
    printf("read %d / %d bytes \n", n, RESPOND_SIZE);
    DebugPrint(respond_buff + *p, n, "recv");
    *gathered += n;
    *p += n;
    printf("all_len = %d\n", *gathered);
    // Bytes in any pass, not only the last, make a failure a corrupt
    // answer rather than a silent device (which would be registered again).
    have_respond = *gathered > 0 ? 1 : 0;
    if (*gathered < min_len)
        return nullptr;
    DebugPrint(respond_buff, *gathered, "Buffer");
    int flen = 0;
    int at = FindFrame(respond_buff, *gathered, waitAddr, waitFCode, &flen);
    if (at < 0)
        return nullptr;
    const char *label = FrameLabel(respond_buff + at);
    if (label != nullptr)
        DebugPrint(respond_buff + at, flen, label);
    return respond_buff + at;
}

uint8 *GetRespond(int fd, int min_len, int timeout_us)
{
    memset(respond_buff, 0, sizeof respond_buff);
    int p = 0;
    int gathered = 0;
    long long spent = 0;  // only the pauses count
    bool hung = false;
    const bool arrival = OnArrival();
    const long byte_us = arrival ? ByteTimeUs(fd) : 0;

    while (spent < timeout_us && !hung) {
        // A full buffer is not read further; the budget runs out.
        int space = RESPOND_SIZE - p;
        ssize_t n = space > 0 ? LineRead(fd, respond_buff + p, (size_t)space, &hung) : -1;
        if (hung) {
            // Nothing more can come, and nothing is left to drain.
            PrintReadError(EIO);
            break;
        }
        if (n >= 0) {
            uint8 *frame = TakeRead((int)n, &p, &gathered, min_len);
            if (frame != nullptr)
                return frame;
        }
        if (!arrival) {
            Pause(PASS_US);
        } else {
            Step step(PASS_US);
            step.Expect(min_len - gathered, byte_us);
            while (step.Readable(fd)) {
                space = RESPOND_SIZE - p;
                n = space > 0 ? LineRead(fd, respond_buff + p, (size_t)space, &hung) : -1;
                if (hung) {
                    PrintReadError(EIO);
                    break;
                }
                if (n <= 0) {
                    step.Rest();
                    break;
                }
                uint8 *frame = TakeRead((int)n, &p, &gathered, min_len);
                if (frame != nullptr)
                    return frame;
                step.Expect(min_len - gathered, byte_us);
            }
        }
        spent += PASS_US;
    }

    have_respond = gathered > 0 ? 1 : 0;
    if (gathered == 0)
        puts("NO response!!");
    else if (!hung)
        Drain(fd, RESPOND_SIZE);
    return nullptr;
}

int GetQuery(int fd, uint8 *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        PrintReadError(EINVAL);
        have_respond = 0;
        return -1;
    }
    bool hung = false;
    ssize_t n = LineRead(fd, buf, (size_t)size, &hung);
    if (n <= 0) {
        // No bytes is no answer, so never taken for a corrupt one (a
        // collision in the discovery), be the line idle or hung up.
        PrintReadError(n < 0 ? errno : EAGAIN);
        have_respond = 0;
        return -1;
    }
    have_respond = 1;
    printf("read %d / %d bytes \n", (int)n, size);
    return (int)n;
}

// First Modbus read answer (function code `code`, length byte + 5 bytes)
// from waitAddr among start positions below limit, wholly within gathered.
static int FindReadAnswer(const uint8 *buf, int gathered, int limit, uint8 code, int *frame_len)
{
    for (int i = 0; i < limit && i + 2 < gathered; ++i) {
        if (buf[i] != waitAddr || buf[i + 1] != waitFCode)
            continue;
        if (buf[i + 1] != code) {
            printf("Function code %d not found!\n", buf[i + 1]);
            continue;
        }
        int flen = buf[i + 2] + 5;
        if (flen <= gathered - i && CheckCRC(buf + i, flen)) {
            *frame_len = flen;
            return i;
        }
    }
    return -1;
}

static int ClampSize(int size)
{
    return size > RESPOND_SIZE ? RESPOND_SIZE : size;
}

// How the two device-family collectors differ.
struct FamilyCollector {
    const char *name;  // in the drain's console lines
    bool join_reads;   // later reads add to the bytes gathered, or replace them
    int margin;        // start positions tested: below size - margin
    uint8 fcode;       // the one read answer accepted
};

// Bytes of a family collection; each read asks for at most size bytes.
struct FamilyBytes {
    int size;
    int gathered = 0;
    long seen = 0;  // bytes of every read of this collection, kept or replaced

    // One read after the bytes gathered: its count, or -1 (errno set) when
    // nothing was waiting or the line hung up.
    ssize_t Read(int fd)
    {
        int space = RESPOND_SIZE - gathered;
        if (space <= 0) {
            errno = ENOBUFS;
            return -1;
        }
        bool hung = false;
        ssize_t n = LineRead(fd, respond_buff + gathered, (size_t)(size < space ? size : space),
                             &hung);
        if (n < 0)
            return -1;
        printf("read %d / %d bytes \n", (int)n, FAMILY_CHUNK);
        gathered += (int)n;
        seen += n;
        have_respond = seen > 0 ? 1 : 0;
        return n;
    }

    // Nothing waiting (or a hung-up line) is a missing answer, never a
    // made-up one; but bytes read before make it a corrupt one.
    void Missing(int err)
    {
        PrintReadError(err);
        have_respond = seen > 0 ? 1 : 0;
    }
};

static uint8 *Accepted(const FamilyBytes &b, const FamilyCollector &c)
{
    if (b.gathered < b.size)
        return nullptr;
    int flen = 0;
    int at = FindReadAnswer(respond_buff, b.gathered, b.size - c.margin, c.fcode, &flen);
    if (at < 0)
        return nullptr;
    DebugPrint(respond_buff + at, flen, "Read recv");
    return respond_buff + at;
}

static uint8 *FamilyRespond(int fd, int size, int delay_us, const FamilyCollector &c)
{
    memset(respond_buff, 0, sizeof respond_buff);
    size = ClampSize(size);
    if (size <= 0) {
        have_respond = 0;
        return nullptr;
    }
    const bool arrival = OnArrival();
    const long byte_us = arrival ? ByteTimeUs(fd) : 0;
    FamilyBytes b;
    b.size = size;
    int attempts = 0, full = 0;
    // On arrival the bytes that came during the step before a pass are
    // that pass's read: what one read after the pause would have found.
    bool step_bytes = false;
    while (attempts < 3 && full < MAX_FULL_PASSES) {
        if (!step_bytes) {
            if (!c.join_reads)
                b.gathered = 0;
            if (b.gathered >= RESPOND_SIZE)
                break;  // a full buffer is not read further
            if (b.Read(fd) < 0) {
                b.Missing(errno);
                return nullptr;
            }
        }
        uint8 *frame = Accepted(b, c);
        if (frame != nullptr)
            return frame;
        if (b.gathered < size)
            ++attempts;
        else
            ++full;

        if (!arrival) {
            Pause(delay_us);
            continue;
        }
        Step step(delay_us);
        step_bytes = false;
        if (!c.join_reads)
            b.gathered = 0;
        step.Expect(size - b.gathered, byte_us);
        while (step.Readable(fd)) {
            if (b.Read(fd) <= 0) {
                if (LineHungUp(fd)) {
                    b.Missing(EIO);
                    return nullptr;
                }
                step.Rest();
                break;
            }
            step_bytes = true;
            frame = Accepted(b, c);
            if (frame != nullptr)
                return frame;
            step.Expect(size - b.gathered, byte_us);
        }
    }
    printf("#### %s() clean buf ####\n", c.name);
    Drain(fd, FAMILY_CHUNK);
    printf("#### %s() clean OK ####\n", c.name);
    return nullptr;
}

uint8 *GetCyberPowerRespond(int fd, int size, int delay_us)
{
    static const FamilyCollector CYBERPOWER = {"GetCyberPowerRespond", true, 6, 0x04};
    return FamilyRespond(fd, size, delay_us, CYBERPOWER);
}

uint8 *GetADtekRespond(int fd, int size, int delay_us)
{
    // Each read replaces the previous one.
    static const FamilyCollector ADTEK = {"GetADtekRespond", false, 5, 0x03};
    return FamilyRespond(fd, size, delay_us, ADTEK);
}

void CleanRespond(int fd)
{
    puts("#### CleanRespond() start ####");
    Drain(fd, RESPOND_SIZE);
    puts("#### CleanRespond() clean OK ####");
}
