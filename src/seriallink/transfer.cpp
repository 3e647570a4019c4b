// Shared transfer state and the transmit path: one request at a time,
// sent whole, followed by the settle wait; the register exchange that
// sends a request and collects its answer.
#include "seriallink/seriallink.h"

#include <cstring>
#include <unistd.h>

ssize_t (*SerialWrite)(int fd, const void *buf, size_t count) = write;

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
    long ret = (long)SerialWrite(fd, txbuffer, (size_t)n);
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

void ExchangeSteps::Prepare(int, Exchange &) {}

void ExchangeSteps::Sent(int) {}

ExchangeOutcome ExchangeSteps::Judge(int fd, const Exchange &x, uint8 **answer)
{
    return CollectAnswer(fd, x, answer);
}

bool ExchangeSteps::Told(int, ExchangeOutcome)
{
    return true;
}

namespace {

class NoSteps final : public ExchangeSteps {};

}  // namespace

ExchangeOutcome ExchangeAttempts(int fd, const uint8 *frame, int len, Exchange &x,
                                 const Attempts &a, ExchangeSteps *steps, uint8 **answer)
{
    NoSteps none;
    ExchangeSteps &s = steps != nullptr ? *steps : none;
    ExchangeOutcome outcome = EXCHANGE_NO_RESPONSE;
    *answer = nullptr;
    for (int k = 0; k < a.count; ++k) {
        s.Prepare(k, x);
        *answer = nullptr;
        have_respond = 0;
        // A frame too big for the transfer state is never sent, so never answered.
        if (!SendRequest(fd, frame, len, x.addr, x.fcode)) {
            outcome = EXCHANGE_NO_RESPONSE;
        } else {
            if (a.sent_pause_s > 0)
                ClockSleep((unsigned)a.sent_pause_s);
            if (x.pause_us > 0)
                ClockSleepUs((useconds_t)x.pause_us);
            s.Sent(k);
            outcome = s.Judge(fd, x, answer);
        }
        bool go_on = s.Told(k, outcome);
        if (outcome == EXCHANGE_OK)
            break;
        if (a.failed_pause_s > 0)
            ClockSleep((unsigned)a.failed_pause_s);
        if (!go_on)
            break;
    }
    return outcome;
}

ExchangeOutcome RegisterExchange(int fd, const uint8 *frame, int len, const Exchange &x,
                                 uint8 **answer)
{
    Exchange once = x;
    return ExchangeAttempts(fd, frame, len, once, Attempts{1, 0, 0}, nullptr, answer);
}

namespace {

// Every outcome printed "#### <name> <outcome> ####" and logged
// "<family> <name>() : <outcome>".
class ReportedTries final : public ExchangeSteps {
public:
    ReportedTries(const char *family, const char *name, const struct tm *log_time)
        : m_family(family), m_name(name), m_log_time(log_time)
    {
    }
    bool Told(int, ExchangeOutcome outcome) override
    {
        printf("#### %s %s ####\n", m_name, OutcomeText(outcome));
        SaveLogf(m_log_time, "%s %s() : %s", m_family, m_name, OutcomeText(outcome));
        return true;
    }

private:
    const char *m_family, *m_name;
    const struct tm *m_log_time;
};

}  // namespace

uint8 *ExchangeWithRetries(int fd, const uint8 *frame, int len, const Exchange &x, int attempts,
                           const char *family, const char *name, const struct tm *log_time)
{
    Exchange tries = x;
    ReportedTries steps(family, name, log_time);
    uint8 *answer = nullptr;
    ExchangeOutcome outcome =
        ExchangeAttempts(fd, frame, len, tries, Attempts{attempts, 0, 0}, &steps, &answer);
    return outcome == EXCHANGE_OK ? answer : nullptr;
}
