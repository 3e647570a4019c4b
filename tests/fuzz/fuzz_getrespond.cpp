// The coordinator and native collector (GetRespond), the offline queries'
// single read (GetQuery) and the drain (CleanRespond), fed through the
// read seam: [mode] [address] [code] [min_len:2] [budget:2] [line...];
// mode bit 7: the port polls as hung up.
#include "fuzz_support.h"

#include "seriallink/seriallink.h"

#include <vector>

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int flags = in.Byte();
    int mode = (flags & 0x7F) % 3;
    int fd = (flags & 0x80) ? HungPort() : NullPort();
    waitAddr = in.Byte();
    waitFCode = in.Byte();
    int min_len = in.Word() % (RESPOND_SIZE + 64);  // some beyond the buffer
    int budget_us = in.Word() * 100;                // up to 33 passes
    PlayLine(in.Rest(), in.RestSize());

    if (mode == 0) {
        uint8 *f = GetRespond(fd, min_len, budget_us);
        FUZZ_CHECK(have_respond == 0 || have_respond == 1);
        // One read a pass, then a drain of at most DRAIN_LIMIT bytes.
        long passes = (budget_us + 199999) / 200000;
        FUZZ_CHECK(LineReads() <= passes + DRAIN_LIMIT + 1);
        if (f == nullptr)
            return;
        FUZZ_CHECK(f >= respond_buff && f < respond_buff + RESPOND_SIZE);
        int flen = 0;
        int room = (int)(respond_buff + RESPOND_SIZE - f);
        FUZZ_CHECK(FindFrame(f, room, waitAddr, waitFCode, &flen) == 0);
        FUZZ_CHECK(f + flen <= respond_buff + RESPOND_SIZE);
    } else if (mode == 1) {
        // The offline queries read into the family's own buffer.
        int len = budget_us / 100 % 4097;
        std::vector<uint8> buf((size_t)(len > 0 ? len : 1));
        int n = GetQuery(fd, len > 0 ? buf.data() : nullptr, len);
        // No bytes is no answer (never a corrupt one), idle or hung up.
        FUZZ_CHECK(n == -1 || (n >= 1 && n <= len));
        FUZZ_CHECK(n != -1 || have_respond == 0);
    } else {
        CleanRespond(fd);
        FUZZ_CHECK(LineReads() <= DRAIN_LIMIT + 1);
    }
}
