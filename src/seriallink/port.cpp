// Serial port set-up: raw, non-blocking 8-bit traffic with the configured
// speed, character size, parity and stop bits; and a port whose adapter was
// unplugged, given up and opened again.
#include "seriallink/seriallink.h"

#include "services/places.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

const char *const szPort[4] = {SERIAL_DEVICES[0], SERIAL_DEVICES[1], SERIAL_DEVICES[2],
                                SERIAL_DEVICES[3]};

char ParityLetter(const char *text)
{
    if (text == nullptr)
        return 'N';
    if (strstr(text, "Odd") != nullptr)
        return 'O';
    if (strstr(text, "Even") != nullptr)
        return 'E';
    return 'N';
}

static speed_t SpeedCode(int baud)
{
    switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

void SetLineFlags(struct termios *tio, int baud, int data_bits, char parity, int stop_bits)
{
    if (tio == nullptr)
        return;
    tio->c_cflag |= CLOCAL | CREAD;

    speed_t speed = SpeedCode(baud);
    if (speed != B0) {
        cfsetispeed(tio, speed);
        cfsetospeed(tio, speed);
        printf("set baud %d\n", baud);
    } else {
        printf("Unsupport baud rate %d\n", baud);
    }

    tcflag_t size = 0;
    switch (data_bits) {
    case 5: size = CS5; printf("set bits 5\n"); break;
    case 6: size = CS6; printf("set bits 6\n"); break;
    case 7: size = CS7; printf("set bits 7\n"); break;
    case 8: size = CS8; printf("set data bits 8\n"); break;
    default: printf("Unsupport data bits %d\n", data_bits); break;
    }
    if (data_bits >= 5 && data_bits <= 8) {
        tio->c_cflag &= ~CSIZE;
        tio->c_cflag |= size;
    }

    // Cleared before parity, which may set INPCK again.
    tio->c_iflag = 0;

    switch (parity) {
    case 'N':
        tio->c_cflag &= ~PARENB;
        printf("set parity N\n");
        break;
    case 'O':
        tio->c_cflag |= PARENB | PARODD;
        tio->c_iflag |= INPCK;
        printf("set parity O\n");
        break;
    case 'E':
        tio->c_cflag |= PARENB;
        tio->c_cflag &= ~PARODD;
        tio->c_iflag |= INPCK;
        printf("set parity E\n");
        break;
    default:
        printf("Unsupport parity %c\n", parity);
        break;
    }

    switch (stop_bits) {
    case 1: tio->c_cflag &= ~CSTOPB; printf("set stop bits 1\n"); break;
    case 2: tio->c_cflag |= CSTOPB; printf("set stop bits 2\n"); break;
    default: printf("Unsupport stop bits %d\n", stop_bits); break;
    }

    // Raw output, no canonical mode, echo or signals; VMIN/VTIME as found.
    tio->c_oflag = 0;
    tio->c_lflag = 0;
}

// What it takes to open a port again: each port MyModbusDrvInit opened.
struct KnownPort {
    bool used;
    bool lost;  // announced lost, not back yet
    int fd;
    char path[64];
    int baud, data_bits, stop_bits;
    char parity;
};
enum { KNOWN_PORTS = 8 };
static KnownPort s_known[KNOWN_PORTS];

static KnownPort *Known(int fd)
{
    for (KnownPort &k : s_known) {
        if (k.used && k.fd == fd)
            return &k;
    }
    return nullptr;
}

// A number open() just returned was free, so what was known under it is gone.
static void Forget(int fd)
{
    for (KnownPort &k : s_known) {
        if (k.used && k.fd == fd)
            k.used = false;
    }
}

static void Remember(int fd, const char *path, int baud, int data_bits, char parity,
                     int stop_bits)
{
    KnownPort *slot = nullptr;
    for (KnownPort &k : s_known) {
        // A free entry, or one whose descriptor its owner has closed.
        if (!k.used || fcntl(k.fd, F_GETFD) == -1) {
            slot = &k;
            break;
        }
    }
    if (slot == nullptr || strlen(path) >= sizeof slot->path)
        return;  // it works, it just cannot come back after an unplug
    slot->used = true;
    slot->lost = false;
    slot->fd = fd;
    snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->baud = baud;
    slot->data_bits = data_bits;
    slot->parity = parity;
    slot->stop_bits = stop_bits;
}

static int OpenPort(const char *path, int baud, int data_bits, char parity, int stop_bits)
{
    writeLog("MyModbusDrvInit enter");

    const char *shown = path != nullptr ? path : "";
    HostPath host(shown);
    int fd = host.ok() ? open(host.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        int err = host.ok() ? errno : ENAMETOOLONG;
        printf("open %s Failed, errno: %d\n", shown, err);
        return -1;
    }
    Forget(fd);
    fcntl(fd, F_SETFL, O_NONBLOCK);

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        printf("tcgetattr failed. errno: %d\n", errno);
        close(fd);
        return -2;
    }

    SetLineFlags(&tio, baud, data_bits, parity, stop_bits);

    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        printf("tcsetattr failed. errno: %d\n", errno);
        close(fd);
        return -3;
    }

    memset(txbuffer, 0, sizeof txbuffer);
    txsize = 0;
    waitAddr = 0;

    printf("MyModbusDrvInit OK, fdModbus=%d", fd);
    return fd;
}

int MyModbusDrvInit(const char *path, int baud, int data_bits, char parity, int stop_bits)
{
    int fd = OpenPort(path, baud, data_bits, parity, stop_bits);
    if (fd >= 0)
        Remember(fd, path, baud, data_bits, parity, stop_bits);
    return fd;
}

int OpenComPort(int port, int baud, int data_bits, const char *parity, int stop_bits)
{
    if (port < 1 || port > 4) {
        printf("port %d: no such port\n", port);
        return -1;
    }
    printf("port = %s \n", szPort[port - 1]);
    return MyModbusDrvInit(szPort[port - 1], baud, data_bits, ParityLetter(parity), stop_bits);
}

bool LineHungUp(int fd)
{
    if (fd < 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Lets go of the vanished device at once (while it is held open, the adapter
// plugged in again would come back under another name), but keeps the number
// taken by a pipe without writer, which reads as hung up like the device did:
// the port table and the families go on holding a number that names no other
// file.
static void Release(int fd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;  // the dead device stays until the port is opened again
    close(ends[1]);
    dup3(ends[0], fd, O_CLOEXEC);  // dup2 would clear close-on-exec
    close(ends[0]);
}

bool PortLost(int fd, const char *who, const struct tm *now)
{
    KnownPort *k = Known(fd);
    if (k == nullptr)
        return false;
    if (k->lost)
        return true;
    if (!LineHungUp(fd))
        return false;
    k->lost = true;
    Release(fd);
    printf("#### Port %s lost ####\n", k->path);
    SaveLogf(now, "%s : port %s lost", who != nullptr ? who : "", k->path);
    return true;
}

int KeepPort(int fd, const char *who, const struct tm *now)
{
    if (!PortLost(fd, who, now))
        return 1;
    KnownPort *k = Known(fd);
    // Quietly, while the device is not there.
    if (!HostExists(k->path))
        return 0;
    int fresh = OpenPort(k->path, k->baud, k->data_bits, k->parity, k->stop_bits);
    if (fresh < 0)
        return 0;
    int back = dup3(fresh, fd, O_CLOEXEC);
    close(fresh);
    if (back != fd)
        return 0;
    k->lost = false;
    printf("\n#### Port %s back ####\n", k->path);
    SaveLogf(now, "%s : port %s back", who != nullptr ? who : "", k->path);
    return 1;
}
