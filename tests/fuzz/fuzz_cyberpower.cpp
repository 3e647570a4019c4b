// The CyberPower collector fed through the read seam:
// [address] [code] [size:2, signed] [delay; bit 7: hung up] [line...].
#include "fuzz_support.h"

#include "seriallink/seriallink.h"

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    waitAddr = in.Byte();
    waitFCode = in.Byte();
    int want = (int16_t)in.Word();
    int flags = in.Byte();
    int delay_us = (flags & 0x7F) * 1000;
    int fd = (flags & 0x80) ? HungPort() : NullPort();
    PlayLine(in.Rest(), in.RestSize());
    uint8 *f = GetCyberPowerRespond(fd, want, delay_us);
    FUZZ_CHECK(have_respond == 0 || have_respond == 1);
    if (f == nullptr)
        return;
    // A Modbus input-register answer from the address asked, wholly read.
    FUZZ_CHECK(f >= respond_buff && f + 5 <= respond_buff + RESPOND_SIZE);
    FUZZ_CHECK(f[0] == waitAddr && f[1] == 0x04 && waitFCode == 0x04);
    FUZZ_CHECK(f + f[2] + 5 <= respond_buff + RESPOND_SIZE && CheckCRC(f, f[2] + 5));
}
