// The acceptance rule of the coordinator and native collector (FindFrame)
// over any bytes: [address] [function code] [bytes gathered...].
#include "fuzz_support.h"

#include "seriallink/seriallink.h"

#include <vector>

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    uint8 addr = in.Byte();
    uint8 fcode = in.Byte();
    size_t n = in.RestSize() < RESPOND_SIZE ? in.RestSize() : RESPOND_SIZE;
    // Exactly the bytes gathered, so a look past them is an overflow.
    std::vector<uint8> buf(in.Rest(), in.Rest() + n);
    int len = (int)n;
    int flen = -1;
    int at = FindFrame(buf.empty() ? nullptr : buf.data(), len, addr, fcode, &flen);
    if (at < 0) {
        FUZZ_CHECK(at == -1 && flen == -1);
        return;
    }
    FUZZ_CHECK(flen >= 5 && at + flen <= len);
    FUZZ_CHECK(buf[at] == addr && buf[at + 1] == fcode);
    FUZZ_CHECK(CheckCRC(&buf[at], flen));
    // The bytes before the frame have no part in it: searched from its
    // start it is found again, with the same length.
    int again = -1;
    FUZZ_CHECK(FindFrame(&buf[at], len - at, addr, fcode, &again) == 0 && again == flen);
    (void)FrameLabel(&buf[at]);
}
