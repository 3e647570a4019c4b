// Registration of the maker's devices: the white list at start, the slotted
// discovery of new devices (generation 2), re-registration of devices that
// stopped answering, and the two passes after each polling cycle.
#include "native/cz655.h"
#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <cstring>
#include <unistd.h>

// Corrupt answers in a row after which a slot is given up like a silent
// one: a collision that three re-queries did not resolve is left to the
// next sweep, which has twice the slots.
enum { MAX_CORRUPT_IN_SLOT = 3 };

static const char *const OK_RULE = "=================================";

void CZ655::DrainPort()
{
    for (int k = 0; k < 3; ++k) {
        RemoveRegisterQuery(m_fd, 0);
        CleanRespond(m_fd);
        ClockSleepUs(500000);
    }
}

void CZ655::DumpQuery(int n)
{
    if (n > QUERY_BUF_SIZE)
        n = QUERY_BUF_SIZE;
    puts("========================================= Debug date value =========================================");
    for (int i = 0; i < n; i += 16) {
        printf("\n 0x%04X ~ 0x%04X : ", i, i + 15);
        PrintHexBytes(m_query_buf + i, n - i < 16 ? n - i : 16);
    }
    printf("\n====================================================================================================\n");
}

int CZ655::StartRegisterProcess()
{
    int slots = 20;
    signed char counter = 20;  // counts down to -1
    int result = 0;
    bool conflict = false;
    if (m_snCount == 0)
        DrainPort();
    SaveLog("DataLogger StartRegisterProcess() : run", m_tm);

    // The devices announced in the n bytes read; false on time's up.
    auto allocate = [&](int n) {
        int d = AllocateProcess(m_query_buf, n);
        if (d < 0)
            return false;
        printf("#### AllocateProcess success = %d ####\n", d);
        result += d;
        ClockSleep(1);
        return true;
    };
    auto count_down = [&]() {
        --counter;
        printf("================ MOD=%d ================\n", counter);
    };

    for (;;) {
        int n = MySyncOffLineQuery(m_fd, 0, (uint8)counter, m_query_buf, QUERY_BUF_SIZE);
        if (n > 0) {
            printf("#### MySyncOffLineQuery return %d ####\n", n);
            DumpQuery(n);
            if (!allocate(n))
                return -1;
            count_down();
        }
        int corrupt = 0;
        while (m_snCount < m_usable && counter >= 0) {
            n = MyOffLineQuery(m_fd, 0, m_query_buf, QUERY_BUF_SIZE);
            if (TimesUp())
                return -1;
            if (n == -1) {
                printf("#### MyOffLineQuery(%d) No response! ####\n", m_devices[m_snCount].m_Addr);
            } else {
                printf("#### MyOffLineQuery return %d ####\n", n);
                DumpQuery(n);
                if (CheckCRC(m_query_buf, 13)) {
                    if (!allocate(n))
                        return -1;
                } else {
                    puts("#### Conflict! ####");
                    conflict = true;
                    if (++corrupt < MAX_CORRUPT_IN_SLOT)
                        continue;  // the same slot again
                    printf("#### %d corrupt answers, next slot ####\n", corrupt);
                    SaveLogf(m_tm, "DataLogger StartRegisterProcess() : %d corrupt answers in slot %d, "
                             "next slot", corrupt, counter);
                }
            }
            corrupt = 0;
            count_down();
        }
        if (!conflict || slots >= 80)
            return result;
        conflict = false;
        slots *= 2;
        counter = (signed char)slots;
    }
}

int CZ655::AllocateProcess(const uint8 *data, int length)
{
    SaveLog("DataLogger AllocateProcess() : run", m_tm);
    int registered = 0;
    for (int p = 0; p < length - 12; ++p) {
        if (data[p] != 0x00 || data[p + 1] != 0x00 || data[p + 2] != 0x08 ||
            !CheckCRC(data + p, 13))
            continue;
        puts("#### Send allocate address parameter ####");
        const uint8 *sn = data + p + 3;
        char text[SN_TEXT];
        SerialText(sn, text);
        int j = 0;
        while (j < m_snCount && strncmp(m_devices[j].m_Sn, text, 16) != 0)
            ++j;
        if (j >= m_usable) {
            // Every record is taken: the device stays unregistered.
            printf("#### Device table full, %s not registered ####\n", text);
            SaveLogf(m_tm, "DataLogger AllocateProcess() : table full, SN %s not registered", text);
            p += 12;
            continue;
        }
        DeviceRecord &rec = m_devices[j];
        if (j == m_snCount)
            memcpy(rec.m_Sn, text, SN_TEXT);
        printf("m_snCount = %d\n", m_snCount);
        printf("index = %d\n", j);
        printf("m_Addr = %d\n", rec.m_Addr);
        printf("m_Sn = %s\n", rec.m_Sn);
        puts("#########################################");
        if (TimesUp())
            return -1;
        if (!MyAssignAddress(m_fd, sn, rec.m_Addr)) {
            // A new serial's record is not counted; the next one takes it.
            printf("#### MyAssignAddress(%d) fail! ####\n", rec.m_Addr);
            continue;
        }
        puts(OK_RULE);
        printf("#### MyAssignAddress(%d) OK! ####\n", rec.m_Addr);
        puts(OK_RULE);
        rec.m_Device = -1;
        rec.m_Err = 0;
        rec.m_Online = 1;
        rec.m_FWVer = 0;
        rec.m_ok_time = (int)ClockNow();
        if (j == m_snCount)
            ++m_snCount;
        ++registered;
        p += 12;
    }
    return registered;
}

// Serial i of the white list into record k, with the lines both
// white-list registrations print for it.
static DeviceRecord &ListEntry(CZ655 &z, int i, int k)
{
    DeviceRecord &rec = z.m_devices[k];
    printf("\n#### arySNobj[%d] parameter ####\n", i);
    printf("m_snCount = %d\n", k);
    printf("m_Addr = %d\n", rec.m_Addr);
    // Serial i starts at byte 8 * i, so serial 2 is bytes 16 to 23. Only the serial is written:
    // m_Addr stays the record's own, and the other fields are left to the caller.
    SerialText(z.arySNobj + 8 * i, rec.m_Sn);
    printf("m_Sn = %s\n", rec.m_Sn);
    puts("################################");
    return rec;
}

int CZ655::WhiteListRegister()
{
    puts("#### WhiteListRegister start ####");
    if (m_snCount == 0)
        DrainPort();
    int ok = 0;
    for (int i = 0; i < m_wl_count && i < WHITELIST_SIZE; ++i) {
        int k = m_snCount;
        if (k >= m_usable) {
            printf("#### Device table full, %d serials not registered ####\n", m_wl_count - i);
            SaveLogf(m_tm, "DataLogger WhiteListRegister() : table full, %d serials not registered",
                     m_wl_count - i);
            break;
        }
        DeviceRecord &rec = ListEntry(*this, i, k);
        if (MyAssignAddress(m_fd, arySNobj + 8 * i, rec.m_Addr)) {
            puts(OK_RULE);
            printf("#### MyAssignAddress(%d) OK! ####\n", rec.m_Addr);
            puts(OK_RULE);
            rec.m_Err = 0;
            rec.m_Online = 1;
            rec.m_FWVer = 0;
            rec.m_ok_time = (int)ClockNow();
            ++ok;
        } else {
            printf("#### MyAssignAddress(%d) fail! ####\n", rec.m_Addr);
        }
        ++m_snCount;  // a failed one stays listed and is re-registered later
    }
    printf("m_snCount = %d, OK = %d\n", m_snCount, ok);
    SaveLogf(m_tm, "DataLogger WhiteListRegister() end. m_snCount = %d, OK = %d", m_snCount, ok);
    puts("##### WhiteListRegister end #####");
    return m_snCount;
}

// Rebuilds the table in the order of the list without sending anything. Each entry starts offline,
// which is the state DoReRegister looks for.
int CZ655::WhiteListV3Init()
{
    puts("#### WhiteListV3Init start ####");
    // What the table knew of a serial survives a change of the list: without
    // its firmware version the next cycle would read its identification
    // block instead of its power block and record it without values.
    DeviceRecord known[DEVICE_COUNT];
    int known_count = m_snCount < 0 ? 0 : m_snCount > DEVICE_COUNT ? DEVICE_COUNT : m_snCount;
    // The copy must be made before the loop, because ListEntry overwrites the records it is to be
    // compared with. When a list A, B, C becomes B, C, serial B moves to record 0 and finds its
    // old data in known[1].
    memcpy(known, m_devices, sizeof(DeviceRecord) * (size_t)known_count);
    m_snCount = 0;
    for (int i = 0; i < m_wl_count && i < WHITELIST_SIZE; ++i) {
        if (m_snCount >= m_usable) {
            printf("#### Device table full, %d serials not in the table ####\n", m_wl_count - i);
            SaveLogf(m_tm, "DataLogger WhiteListV3Init() : table full, %d serials left out",
                     m_wl_count - i);
            break;
        }
        DeviceRecord &rec = ListEntry(*this, i, m_snCount);
        rec.m_Device = 0;
        rec.m_Err = 0;
        rec.m_Online = 0;
        rec.m_FWVer = 0;
        rec.m_ok_time = 0;
        // Type, version and last good time are carried over, but not the error count or the online
        // state. A serial that was not in the table keeps the zeros set above.
        for (int k = 0; k < known_count; ++k) {
            if (known[k].m_Sn[0] != '\0' && strncmp(known[k].m_Sn, rec.m_Sn, 16) == 0) {
                rec.m_Device = known[k].m_Device;
                rec.m_FWVer = known[k].m_FWVer;
                rec.m_ok_time = known[k].m_ok_time;
                break;
            }
        }
        ++m_snCount;
    }
    printf("\nm_snCount = %d\n", m_snCount);
    SaveLogf(m_tm, "DataLogger WhiteListV3Init() end. m_snCount = %d", m_snCount);
    return m_snCount;
}

int CZ655::ReRegister(int index)
{
    if (index < 0 || index >= DEVICE_COUNT)
        return 0;
    DeviceRecord &rec = m_devices[index];
    SaveLogf(m_tm, "DataLogger ReRegiser() : addr %d run", rec.m_Addr);
    puts("#### ReRegiser start ####");
    printf("#### Remove %d Query ####\n", rec.m_Addr);
    RemoveRegisterQuery(m_fd, rec.m_Addr);
    ClockSleepUs(500000);
    printf("ReRegiser SN = %s\n", rec.m_Sn);
    uint8 sn[SN_BYTES];
    SerialBytes(rec.m_Sn, sn, SN_BYTES);
    if (!MyAssignAddress(m_fd, sn, rec.m_Addr)) {
        printf("#### ReRegiser(%d) fail! ####\n", rec.m_Addr);
        SaveLogf(m_tm, "DataLogger ReRegiser() : addr %d fail", rec.m_Addr);
        return 0;
    }
    SaveLogf(m_tm, "DataLogger ReRegiser() : addr %d OK", rec.m_Addr);
    puts(OK_RULE);
    printf("#### ReRegiser(%d) OK! ####\n", rec.m_Addr);
    puts(OK_RULE);
    rec.m_Err = 0;
    rec.m_Online = 1;
    rec.m_ok_time = (int)ClockNow();
    return 1;
}

int CZ655::ReRegisterV3(int index)
{
    if (index < 0 || index >= DEVICE_COUNT)
        return 0;
    DeviceRecord &rec = m_devices[index];
    puts("#### ReRegisterV3 start ####");
    SaveLogf(m_tm, "DataLogger ReRegisterV3() : addr %d run", rec.m_Addr);
    puts("#### ReRegiser start ####");
    printf("ReRegiser SN = %s\n", rec.m_Sn);
    uint8 sn[SN_BYTES];
    SerialBytes(rec.m_Sn, sn, SN_BYTES);
    // The second attempt goes out as 0x4D; the acknowledgement is still 0x4B.
    if (!V3Ack("ReRegisterV3", 0x4B, sn, 0xFF, 0xFF, 0x4D))
        return 0;
    puts(OK_RULE);
    printf("#### ReRegisterV3(%d) OK! ####\n", rec.m_Addr);
    puts(OK_RULE);
    SaveLogf(m_tm, "DataLogger ReRegisterV3() : addr %d OK", rec.m_Addr);
    rec.m_Err = 0;
    rec.m_Online = 1;
    rec.m_ok_time = (int)ClockNow();
    return 1;
}

// Returns the number of devices brought back, 0 when the port is lost, or -1 when time is up,
// which leaves the rest of the table for a later call.
int CZ655::DoReRegister(long)
{
    // Comes first because it sets m_tm, which OpenLog and the log lines use.
    StampTime();
    puts("==== ReRegister part start ====");
    SetPath();
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);
    int count = 0;
    // With the adapter gone there is no one to register (nor to blame).
    if (PortLost(m_fd, "DataLogger DoReRegister()", m_tm)) {
        CloseLog();
        puts("===== ReRegister part end =====");
        return 0;
    }
    for (int i = 0; i < m_snCount; ++i) {
        // A record without a serial has nothing to register.
        if (m_devices[i].m_Online != 0 || m_devices[i].m_Sn[0] == '\0')
            continue;
        int ok = m_plcver == 3 ? ReRegisterV3(i) : ReRegister(i);
        // Checked before the result is used: with the time gone, even a device just registered
        // gets no follow-up request, though its record is already online.
        if (TimesUp())
            return -1;
        if (ok != 1)
            continue;
        ++count;
        // With generation 3 the identification is read only while the version is unknown.
        // Otherwise the type decides: below 10, which includes the -1 of an unread type,
        // GetMiIDInfo runs, and from 10 on SetHybridRTCData.
        if (m_plcver == 3) {
            if (m_devices[i].m_FWVer == 0)
                GetMiIDInfoV3(i);
        } else if (m_devices[i].m_Device < 10) {
            GetMiIDInfo(i);
        } else {
            SetHybridRTCData(i);
        }
        if (TimesUp())
            return -1;
    }
    CloseLog();
    puts("===== ReRegister part end =====");
    return count;
}

// Returns what GetWhiteListCount or StartRegisterProcess reported, 0 when the port is lost, or -1
// when time is up.
int CZ655::DoAllRegister(long)
{
    StampTime();
    puts("==== AllRegister part start ====");
    SetPath();
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);
    int result = 0;
    if (PortLost(m_fd, "DataLogger DoAllRegister()", m_tm)) {
        CloseLog();
        puts("===== AllRegister part end =====");
        return result;
    }
    if (m_plcver == 3) {
        result = GetWhiteListCount();
        if (TimesUp())
            return -1;
        // A download that failed is tried again even though the count
        // did not change since.
        if ((result > 0 || m_wl_retry) && m_snCount != m_wl_count) {
            // The table is rebuilt only after a successful download; after a failed one the old
            // entries stay in use. WhiteListV3Init has to run first, so that the two calls after
            // it find the new table.
            if (GetWhiteListSN()) {
                WhiteListV3Init();
                LoadWhiteListV3();
                WriteMIListXML();
            } else if (TimesUp()) {
                return -1;
            }
        }
    } else {
        result = StartRegisterProcess();
        if (result == -1)
            return -1;
        if (result > 0) {
            printf("Add %d new device to list\n", result);
            SaveLogf(m_tm, "DataLogger Start() : StartRegisterProcess() return %d", result);
            // Goes through the whole table and not just its last entries, because a known serial
            // that registered again is marked -1 in its old place.
            for (int i = 0; i < m_snCount; ++i) {
                if (m_devices[i].m_Device == -1)
                    GetDevice(i);
            }
            SaveWhiteList();
            WriteMIListXML();
        }
    }
    CloseLog();
    puts("===== AllRegister part end =====");
    return result;
}
