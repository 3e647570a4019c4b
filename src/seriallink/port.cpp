// Serial port set-up: raw, non-blocking 8-bit traffic with the configured
// speed, character size, parity and stop bits.
#include "seriallink/seriallink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

const char *const szPort[4] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"};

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

int MyModbusDrvInit(const char *path, int baud, int data_bits, char parity, int stop_bits)
{
    writeLog("MyModbusDrvInit enter");

    const char *shown = path != nullptr ? path : "";
    HostPath host(shown);
    int fd = host.ok() ? open(host.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (fd < 0) {
        int err = host.ok() ? errno : ENAMETOOLONG;
        printf("open %s Failed, errno: %d\n", shown, err);
        return -1;
    }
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
