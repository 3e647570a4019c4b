// The parsers of the coordinator's answers, each reached through its
// command with the answers played on the read seam:
// [mode; bit 7: the port polls as hung up] [time-out:2] [mode parameters] [line...]
//   0 GetWhiteListCount (DumpWhiteListCount)   [count held:2]
//   1 GetWhiteListSN (DumpWhiteListSN)         [count:2] [checksum:2]
//   2 GetPLCStatus, the 0x32 status            [index]
//   3 StartRegisterProcess: the offline queries (GetQuery), the
//     announcements (AllocateProcess) and the address assignments
//                                              [records in use]
//   4 AllocateProcess over bytes of the input  [records in use] [length:2] [bytes]
#include "fuzz_records.h"
#include "fuzz_support.h"

#include "native/cz655.h"
#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <cstring>
#include <vector>

static int Sum(const uint8 *b, int n)
{
    int s = 0;
    for (int k = 0; k < n; ++k)
        s += b[k];
    return s;
}

// Records below count in use, with serials of their own.
static void TakeRecords(CZ655 &z, int count)
{
    for (int i = 0; i < count; ++i) {
        uint8 sn[SN_BYTES] = {0xC0, 0, 0, 0, 0, 0, 0, (uint8)i};
        SerialText(sn, z.m_devices[i].m_Sn);
        z.m_devices[i].m_Online = 1;
        z.m_devices[i].m_ok_time = (int)ClockNow();
    }
    z.m_snCount = count;
}

static void CheckTable(const CZ655 &z)
{
    FUZZ_CHECK(z.m_snCount >= 0 && z.m_snCount <= DEVICE_COUNT);
    for (int i = 0; i < z.m_snCount; ++i) {
        const DeviceRecord &d = z.m_devices[i];
        FUZZ_CHECK(strnlen(d.m_Sn, SN_TEXT) == 16);
        FUZZ_CHECK(d.m_Addr >= 1 && d.m_Addr <= 253);
    }
    FUZZ_CHECK(SerialsUnique(z, z.m_snCount));  // a serial is registered once
}

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int flags = in.Byte();
    int mode = (flags & 0x7F) % 5;
    KeptObject<CZ655> z;
    z->GetLocalTime();
    z->m_fd = (flags & 0x80) ? HungPort() : NullPort();
    z->m_cfg.m_delay_time_1 = in.Word() * 50;  // up to 17 passes
    z->m_cfg.m_delay_time_2 = z->m_cfg.m_delay_time_1;
    // The white-list and status commands are those of generation 3.
    z->m_plcver = mode <= 2 ? 3 : 2;

    switch (mode) {
    case 0: {
        z->m_wl_count = in.Word() % (WHITELIST_SIZE + 1);
        int before = z->m_wl_count;
        PlayLine(in.Rest(), in.RestSize());
        int r = z->GetWhiteListCount();
        FUZZ_CHECK(r == -1 || r == 0 || r == z->m_wl_count);
        FUZZ_CHECK(r != 0 || z->m_wl_count == before);
        FUZZ_CHECK(z->m_wl_count >= 0 && z->m_wl_count <= WHITELIST_SIZE);
        break;
    }
    case 1: {
        z->m_wl_count = in.Word() % (WHITELIST_SIZE + 44);  // some beyond the list
        z->m_wl_checksum = in.Word();
        PlayLine(in.Rest(), in.RestSize());
        int r = z->GetWhiteListSN();
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 1) {
            int held = z->m_wl_count < WHITELIST_SIZE ? z->m_wl_count : WHITELIST_SIZE;
            // The coordinator's sum comes in two bytes.
            FUZZ_CHECK((Sum(z->arySNobj, SN_BYTES * held) & 0xFFFF) == z->m_wl_checksum);
        }
        break;
    }
    case 2: {
        int index = (int8_t)in.Byte();
        PlayLine(in.Rest(), in.RestSize());
        int r = z->GetPLCStatus(index);
        FUZZ_CHECK(r >= 0 && r <= 2);
        break;
    }
    case 3: {
        TakeRecords(*z, in.Byte() % (DEVICE_COUNT + 1));
        PlayLine(in.Rest(), in.RestSize());
        int before = z->m_snCount;
        int r = z->StartRegisterProcess();
        // Every new record is one registration (known serials count too).
        FUZZ_CHECK(r >= z->m_snCount - before && z->m_snCount >= before);
        break;
    }
    default: {
        TakeRecords(*z, in.Byte() % (DEVICE_COUNT + 1));
        size_t len = (size_t)in.Word() % (QUERY_BUF_SIZE + 1);
        if (len > in.RestSize())
            len = in.RestSize();
        // Exactly the bytes read, so a look past them is an overflow.
        std::vector<uint8> bytes(in.Rest(), in.Rest() + len);
        FuzzInput line(in.Rest() + len, in.RestSize() - len);
        PlayLine(line.Rest(), line.RestSize());
        int before = z->m_snCount;
        int r = z->AllocateProcess(bytes.empty() ? nullptr : bytes.data(), (int)len);
        FUZZ_CHECK(r >= z->m_snCount - before && z->m_snCount >= before);
        break;
    }
    }
    CheckTable(*z);
}
