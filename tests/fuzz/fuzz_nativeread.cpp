// The device-block readers of the native family, through their register
// reads with the answers played on the read seam, or over the block alone:
// [mode] [index] [flags] [time-out:2] [serial:8] [line or block...]
//   0 GetDevice  1 GetMiIDInfo  2 GetMiIDInfoV3  3 GetMiPowerInfo
//   4 GetMiPowerInfoV3  5 DumpMiIDInfo  6 DumpMiPowerInfo
// flags bit 0: the device's last good exchange is old (it is registered
// again before the read); bit 1: the port polls as hung up.
#include "fuzz_support.h"

#include "native/cz655.h"
#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <vector>

enum { ID_BLOCK = 2 * 10, POWER_BLOCK = 2 * 33 };

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int mode = in.Byte() % 7;
    int index = in.Byte() % DEVICE_COUNT;
    int flags = in.Byte();
    KeptObject<CZ655> z;
    z->GetLocalTime();
    z->m_fd = (flags & 2) ? HungPort() : NullPort();
    z->m_cfg.m_delay_time_1 = in.Word() * 50;
    z->m_cfg.m_delay_time_2 = z->m_cfg.m_delay_time_1;
    uint8 sn[SN_BYTES];
    for (uint8 &b : sn)
        b = in.Byte();
    DeviceRecord &d = z->m_devices[index];
    SerialText(sn, d.m_Sn);
    d.m_Online = 1;
    d.m_ok_time = (int)ClockNow() - ((flags & 1) ? 3600 : 0);
    z->m_snCount = index + 1;

    if (mode >= 5) {
        // Exactly one block, padded with zeros when the input is short.
        std::vector<uint8> block(mode == 5 ? ID_BLOCK : POWER_BLOCK, 0);
        for (size_t k = 0; k < block.size() && k < in.RestSize(); ++k)
            block[k] = in.Rest()[k];
        if (mode == 5) {
            z->DumpMiIDInfo(index, block.data());
            FUZZ_CHECK(d.m_Device == z->m_mi_id.Device && d.m_Device >= 0 && d.m_Device <= 0xFFFF);
        } else {
            z->DumpMiPowerInfo(block.data());
        }
        return;
    }

    PlayLine(in.Rest(), in.RestSize());
    int r = 0;
    switch (mode) {
    case 0: r = z->GetDevice(index); break;
    case 1: r = z->GetMiIDInfo(index); break;
    case 2: r = z->GetMiIDInfoV3(index); break;
    case 3: r = z->GetMiPowerInfo(index); break;
    default: r = z->GetMiPowerInfoV3(index); break;
    }
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1 && (mode == 1 || mode == 2))
        FUZZ_CHECK(d.m_Device == z->m_mi_id.Device && d.m_FWVer == z->m_mi_id.FW_VER);
    if (r == 1 && mode == 0)
        FUZZ_CHECK(d.m_Device >= 0 && d.m_Device <= 0xFFFF);
}
