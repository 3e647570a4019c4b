// Test fixture for the native record writers: a CZ655 object in a sandbox
// root with the cycle time 2024-03-05 10:15 and a hand-filled device table.
#pragma once

#include "native/cz655.h"
#include "sandbox.h"

#include <memory>
#include <string>
#include <vector>

class NativeRecords : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        m_cz.reset(new CZ655);
        Cycle(10, 15);
    }

    void Cycle(int hour, int minute)
    {
        m_cz->m_cycle_year = 2024 - 1900;
        m_cz->m_cycle_mon = 2;
        m_cz->m_cycle_day = 5;
        m_cz->m_cycle_hour = hour;
        m_cz->m_cycle_min = minute;
        m_cz->m_now = {};
        m_cz->m_now.tm_year = 2024 - 1900;
        m_cz->m_now.tm_mon = 2;
        m_cz->m_now.tm_mday = 5;
        m_cz->m_now.tm_hour = hour;
        m_cz->m_now.tm_min = minute;
        m_cz->m_tm = &m_cz->m_now;
    }

    // Table entry i in use with serial text sn and device code device.
    void Device(int i, const char *sn, int device = 0, int online = 1)
    {
        DeviceRecord &d = m_cz->m_devices[i];
        snprintf(d.m_Sn, sizeof d.m_Sn, "%s", sn);
        d.m_Device = device;
        d.m_Online = online;
        if (m_cz->m_snCount < i + 1)
            m_cz->m_snCount = i + 1;
    }

    // The records of a record text, in order.
    static std::vector<std::string> Records(const std::string &text)
    {
        std::vector<std::string> out;
        size_t at = 0;
        for (;;) {
            size_t start = text.find("<record ", at);
            if (start == std::string::npos)
                return out;
            size_t end = text.find("</record>", start);
            if (end == std::string::npos)
                return out;
            out.push_back(text.substr(start, end + 9 - start));
            at = end + 9;
        }
    }

    std::unique_ptr<CZ655> m_cz;
};
