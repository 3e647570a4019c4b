// Test fixture for the coordinator: a native family object whose port is
// a packet line (packetline.h).
#pragma once

#include "native/cz655.h"
#include "packetline.h"

#include <memory>

// The coordinator's 14-byte acknowledgement of a generation-3 command.
inline Bytes V3Ack(uint8 code)
{
    return WithCRC({0x01, code, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// The coordinator's 21-byte status answer with byte 9 as given (bit 0x20:
// busy).
inline Bytes StatusAnswer(uint8 byte9)
{
    return WithCRC({0x01, 0x32, 0x15, 0, 0, 0, 0, 0, 0, byte9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// A device's answer to the allocation frame.
inline Bytes AllocAck()
{
    return WithCRC({0x00, 0xFF, 0x00, 0x01, 0x01, 0x06});
}

// A device announcing serial sn after an offline query.
inline Bytes Announcement(const Bytes &sn)
{
    Bytes b = {0x00, 0x00, 0x08};
    b.insert(b.end(), sn.begin(), sn.end());
    return WithCRC(b);
}

inline Bytes Serial(uint8 first)
{
    Bytes sn(8);
    for (int k = 0; k < 8; ++k)
        sn[k] = (uint8)(first + k);
    return sn;
}

class CoordinatorLine : public PacketLine {
protected:
    void SetUp() override
    {
        PacketLine::SetUp();
        ::testing::internal::CaptureStdout();  // the constructor's lines
        m_z.reset(new CZ655);
        ::testing::internal::GetCapturedStdout();
        m_z->m_fd = m_near;
        m_z->m_cfg.m_delay_time_1 = 200000;  // one collector pass
        time_t now = ClockNow();
        localtime_r(&now, &m_z->m_now);
        m_z->m_tm = &m_z->m_now;
    }

    void TearDown() override
    {
        CloseLog();
        m_z.reset();
        PacketLine::TearDown();
    }

    void AddRecord(int index, const char *sn)
    {
        snprintf(m_z->m_devices[index].m_Sn, SN_TEXT, "%s", sn);
    }

    std::unique_ptr<CZ655> m_z;
};
