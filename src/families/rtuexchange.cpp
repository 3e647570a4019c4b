// The families' register read over a Modbus-RTU line.
#include "families/rtuexchange.h"

#include "seriallink/seriallink.h"

#include <cstring>
#include <unistd.h>

const uint8 *RtuReadRegisters(int fd, int slave, const RtuRead &how, int delay_us,
                              const struct tm *log_time)
{
    uint8 frame[8];
    frame[0] = (uint8)slave;
    frame[1] = how.fcode;
    frame[2] = (uint8)(how.reg >> 8);
    frame[3] = (uint8)(how.reg & 0xFF);
    frame[4] = (uint8)(how.count >> 8);
    frame[5] = (uint8)(how.count & 0xFF);
    MakeReadDataCRC(frame, sizeof frame);
    const int answer_len = 2 * how.count + 5;

    MClearRX();
    txsize = sizeof frame;
    waitAddr = (uint8)slave;
    waitFCode = how.fcode;
    for (int attempt = 0; attempt < RTU_ATTEMPTS; ++attempt) {
        memcpy(txbuffer, frame, sizeof frame);
        MStartTX(fd);
        usleep((useconds_t)(delay_us > 0 ? delay_us : 0));
        const uint8 *answer = how.collect(fd, answer_len, delay_us);
        // An answer with fewer registers than asked for would have its
        // values taken from past its end: it is no answer.
        if (answer != nullptr && answer[2] == 2 * how.count) {
            printf("#### %s OK ####\n", how.name);
            SaveLogf(log_time, "%s %s() : OK", how.family, how.name);
            return answer + 3;
        }
        const char *outcome = answer != nullptr || have_respond ? "CRC Error" : "No Response";
        printf("#### %s %s ####\n", how.name, outcome);
        SaveLogf(log_time, "%s %s() : %s", how.family, how.name, outcome);
    }
    return nullptr;
}
