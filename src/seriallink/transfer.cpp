// Shared transfer state and the transmit path: one request at a time,
// sent whole, followed by the settle wait.
#include "seriallink/seriallink.h"

#include <unistd.h>

uint8 txbuffer[TXBUFFER_SIZE];
int txsize = 0;
uint8 waitAddr = 0;
uint8 waitFCode = 0;

void MClearRX()
{
    waitAddr = 0;
}

void MStartTX(int fd)
{
    // A bad length sends nothing rather than bytes from past the buffer.
    int n = (txsize >= 0 && txsize <= TXBUFFER_SIZE) ? txsize : 0;
    DebugPrint(txbuffer, n, "send");
    long ret = (long)write(fd, txbuffer, (size_t)n);
    printf("write to %d, return %ld\n", fd, ret);
    MClearTX_Noise(0.01f);
}

int SettleSteps(float seconds)
{
    // Single precision on purpose: 0.01 s must come out as one step.
    float us = seconds * 1000000.0f;
    if (!(us > 0.0f && us < 2.0e9f))
        return 0;
    return (int)us / 10000;
}

void MClearTX_Noise(float seconds)
{
    // Bytes arriving meanwhile stay queued in the driver for the collector.
    int steps = SettleSteps(seconds);
    for (int k = 0; k < steps; ++k)
        usleep((useconds_t)(g_global.g_delay3 > 0 ? g_global.g_delay3 : 0));
}
