// Hybrid battery data: the BMS summary block, the raw registers of the 16
// battery modules, their CSV row and the hourly BMS file of an inverter.
#include "native/cz655.h"

#include "native/generation2.h"
#include "output/output.h"

#include <cstring>
#include <unistd.h>

enum {
    V2_DATA = 3,
    ATTEMPTS = 3,
    HALF_REGS = BMS_MODULE_REGS / 2,
    HALF_BYTES = 2 * HALF_REGS,
    MODULE_BASE = 0x0238,
    MODULE_PAUSE_US = 100000,
};

int CZ655::GetHybridBMSInfo(int index)
{
    static const RegisterRead READ = {"GetHybridBMSInfo", 29, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                      nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridBMSInfo start ####");
    const uint8 *answer = ReadHybridBlock(index, 0x0200, 12, READ);
    if (answer == nullptr)
        return 0;
    DumpHybridBMSInfo(answer + V2_DATA);
    return 1;
}

int CZ655::GetHybridBMSModule(int index, int module)
{
    if (!ValidDeviceIndex(index) || module < 0 || module >= BMS_MODULES)
        return 0;
    const int start = MODULE_BASE + BMS_MODULE_REGS * module;
    // The last half leaves m_ok_time to the first.
    const RegisterRead halves[2] = {
        {"GetHybridBMSModule", 5 + HALF_BYTES, ATTEMPTS, 0, RR_HYBRID_TIMEOUT | RR_NO_OK_LOG,
         "first half", module + 1},
        {"GetHybridBMSModule", 5 + HALF_BYTES, ATTEMPTS, 0,
         RR_HYBRID_TIMEOUT | RR_NO_OK_LOG | RR_NO_OK_TIME, "last half", module + 1},
    };
    for (int half = 0; half < 2; ++half) {
        const uint8 *answer = ReadHybridBlock(index, start + HALF_REGS * half, HALF_REGS,
                                              halves[half]);
        if (answer == nullptr)
            return 0;
        memcpy(m_bms_module + HALF_BYTES * half, answer + V2_DATA, HALF_BYTES);
    }
    return 1;
}

bool CZ655::SetHybridBMSModule(int index)
{
    m_bms_read = 0;
    for (int m = 0; m < BMS_MODULES; ++m) {
        bool read = GetHybridBMSModule(index, m) == 1;
        // A module not read still fills its columns, so that the later
        // modules stay under their headings and the row keeps its ends.
        SetBMSFile(index, m, read);
        if (read) {
            ++m_bms_read;
            ClockSleepUs(MODULE_PAUSE_US);
        }
    }
    return true;
}

int CZ655::SetBMSFile(int index, int module, bool read)
{
    if (module < 0 || module >= BMS_MODULES)
        return 1;
    const size_t size = sizeof m_bms_row;
    size_t n = module == 0 ? 0 : strnlen(m_bms_row, size - 1);
    auto add = [&](int wrote) {
        if (wrote > 0)
            n += (size_t)wrote < size - n ? (size_t)wrote : size - 1 - n;
    };
    if (module == 0)
        add(snprintf(m_bms_row, size, "%04d-%02d-%02d %02d:%02d:00,0x238-0x5B7",
                     m_cycle_year + 1900, m_cycle_mon + 1, m_cycle_day, m_cycle_hour,
                     m_cycle_min));
    for (int k = 0; k < BMS_MODULE_REGS; ++k) {
        if (read)
            add(snprintf(m_bms_row + n, size - n, ",0x%02X%02X", m_bms_module[2 * k],
                         m_bms_module[2 * k + 1]));
        else
            add(snprintf(m_bms_row + n, size - n, ","));
    }
    if (module == BMS_MODULES - 1)
        add(snprintf(m_bms_row + n, size - n, "\n"));
    if (read)
        printf("#### SetBMSFile index%d Module%d OK ####\n", index, module + 1);
    return 1;
}

void CZ655::SetBMSPath(int index)
{
    m_bms_file[0] = '\0';
    if (!ValidDeviceIndex(index) || m_out.m_paths.m_bms_path[0] == '\0')
        return;
    char sn[SN_TEXT];
    EntrySerial(index, sn);
    int n = snprintf(m_bms_file, sizeof m_bms_file, "%s/%s_%02d", m_out.m_paths.m_bms_path, sn,
                     m_cycle_hour);
    if (n < 0 || n >= (int)sizeof m_bms_file)
        m_bms_file[0] = '\0';  // never a cut name
}

// Appends row (and header to a new file) to the file at path: 1 when all of
// it is there, 0 when a write failed, -1 when it did not open. A failed
// append is taken back, so that the next row does not continue a cut one.
static int AppendBMSRow(const char *path, const char *header, const char *row)
{
    if (path[0] == '\0')
        return -1;
    bool existed = HostExists(path);
    long before = existed ? HostFileSize(path) : 0;
    FILE *fp = HostOpen(path, "ab");
    if (fp == nullptr)
        return -1;
    bool ok = true;
    if (!existed) {
        size_t len = strlen(header);
        ok = fwrite(header, 1, len, fp) == len;
    }
    size_t len = strlen(row);
    ok = ok && fwrite(row, 1, len, fp) == len;
    ok = fflush(fp) == 0 && ok;
    if (!ok && before >= 0 && ftruncate(fileno(fp), before) != 0)
        printf("BMS file %s left with a cut row\n", path);
    if (fclose(fp) != 0)
        ok = false;
    if (!ok && !existed)
        HostUnlink(path);
    return ok ? 1 : 0;
}

struct BMSRow {
    const char *header;
    const char *row;
};

static int AppendBMSRowTo(const char *path, const void *data)
{
    const BMSRow *r = static_cast<const BMSRow *>(data);
    return AppendBMSRow(path, r->header, r->row);
}

int CZ655::SaveBMS()
{
    if (m_bms_read == 0) {
        // A battery that does not answer is no storage failure.
        puts("#### SaveBMS no module answered ####");
        SaveLog("DataLogger SaveBMS() : no module answered, no row written", m_tm);
        return 0;
    }
    // The bit is that of the storage the slot files lie on.
    const char *usb_root = NATIVE_ROOTS.usb_root;
    const BMSRow row = {m_bms_header, m_bms_row};
    FallbackWrite w = {"DataLogger SaveBMS()", m_bms_file, usb_root,
                       StorageBit(usb_root, m_out.m_log_file), AppendBMSRowTo, &row, -1};
    return WriteOrFallback(w, m_out.m_paths.m_sys_flags, m_tm);
}
