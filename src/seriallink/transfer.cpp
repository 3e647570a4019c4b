// Shared transfer state and the transmit path: one request at a time,
// sent whole, followed by the settle wait; the register exchange that
// sends a request and collects its answer.
#include "seriallink/seriallink.h"

#include <cstring>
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
        ClockSleepUs((useconds_t)(g_global.g_delay3 > 0 ? g_global.g_delay3 : 0));
}

// ---- one register exchange ---------------------------------------------------

const char *OutcomeText(ExchangeOutcome outcome)
{
    switch (outcome) {
    case EXCHANGE_OK:
        return "OK";
    case EXCHANGE_CRC_ERROR:
        return "CRC Error";
    default:
        return "No Response";
    }
}

bool SendRequest(int fd, const uint8 *frame, int len, uint8 addr, uint8 fcode)
{
    MClearRX();
    if (len < 0 || len > TXBUFFER_SIZE)
        return false;
    txsize = len;
    waitAddr = addr;
    waitFCode = fcode;
    memcpy(txbuffer, frame, (size_t)len);
    MStartTX(fd);
    return true;
}

ExchangeOutcome CollectAnswer(int fd, const Exchange &x, uint8 **answer)
{
    uint8 *ans = x.collect(fd, x.size, x.wait_us);
    *answer = ans;
    // A frame with fewer data bytes than asked for is no answer: its values
    // would be taken from past its end.
    bool usable = ans != nullptr && (x.data_len == 0 || (x.at_least ? ans[2] >= x.data_len
                                                                    : ans[2] == x.data_len));
    if (usable)
        return EXCHANGE_OK;
    return ans != nullptr || have_respond ? EXCHANGE_CRC_ERROR : EXCHANGE_NO_RESPONSE;
}

ExchangeOutcome RegisterExchange(int fd, const uint8 *frame, int len, const Exchange &x,
                                 uint8 **answer)
{
    *answer = nullptr;
    have_respond = 0;
    if (!SendRequest(fd, frame, len, x.addr, x.fcode))
        return EXCHANGE_NO_RESPONSE;
    if (x.pause_us > 0)
        ClockSleepUs((useconds_t)x.pause_us);
    return CollectAnswer(fd, x, answer);
}

uint8 *ExchangeWithRetries(int fd, const uint8 *frame, int len, const Exchange &x, int attempts,
                           const char *family, const char *name, const struct tm *log_time)
{
    for (int k = 0; k < attempts; ++k) {
        uint8 *answer = nullptr;
        ExchangeOutcome outcome = RegisterExchange(fd, frame, len, x, &answer);
        printf("#### %s %s ####\n", name, OutcomeText(outcome));
        SaveLogf(log_time, "%s %s() : %s", family, name, OutcomeText(outcome));
        if (outcome == EXCHANGE_OK)
            return answer;
    }
    return nullptr;
}
