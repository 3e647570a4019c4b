// The line set-up and the local time that the CyberPower and ADtek
// families share.
#include "families/modbusline.h"

#include "seriallink/seriallink.h"

#include <unistd.h>

int StartModbusLine(DLConfig &cfg, int &line_fd, bool &pending, int port, bool open,
                    bool timezone, int fd)
{
    cfg.m_com_port = port;
    GetMAC();
    GetDLConfig(cfg, false);
    int result = 0;
    if (open) {
        line_fd = OpenComPort(port, cfg.m_baud, cfg.m_data_bits, cfg.m_parity, cfg.m_stop_bits);
        result = line_fd < 0 ? -1 : line_fd;
    } else {
        line_fd = fd;
    }
    if (timezone) {
        GetTimezoneDatabase(pending);
        ClockSleep(1);
    }
    return result;
}

void UseModbusLine(DLConfig &cfg, int &line_fd, int port, int fd)
{
    cfg.m_com_port = port;
    line_fd = fd;
}

struct tm *TakeLocalTime(struct tm &now)
{
    time_t t = ClockNow();
    struct tm *tm = ClockLocal(&t, &now);
    PrintLocalTime(tm);
    return tm;
}
