// The white list: the coordinator's copy (count, pages of serials, add,
// delete) and the gateway's files, which also keep each device's code and
// the time of its last good exchange.
#include "native/cz655.h"
#include "native/generation2.h"
#include "seriallink/seriallink.h"
#include "services/places.h"

#include <cstring>
#include <unistd.h>

enum { WL_LINE = 256, PAGE = 10, BATCH = 10 };

// Plain sum of the serial bytes; nothing is cut to 16 bits.
static int Checksum(const uint8 *bytes, int n)
{
    int sum = 0;
    for (int k = 0; k < n; ++k)
        sum += bytes[k];
    return sum;
}

// The checksum test of a list just read, printed and logged: 1 on a match.
static int Verdict(bool match, const char *name, const struct tm *now)
{
    const char *outcome = match ? "OK" : "Check Sum Error";
    printf("#### %s %s ####\n", name, outcome);
    SaveLogf(now, "DataLogger %s() : %s", name, outcome);
    return match ? 1 : 0;
}

// ---- the coordinator's list -------------------------------------------------

int CZ655::GetWhiteListCount()
{
    puts("");
    puts("#### GetWhiteListCount start ####");
    V3Exchange x = {};
    x.answer_len = 15;
    x.attempts = 2;
    x.timeout_us = m_cfg.m_delay_time_1;
    V3Lines(x, "GetWhiteListCount");
    uint8 frame[14];
    V3Frame(frame, 0x30, 14);
    frame[11] = 0x02;
    uint8 *ans = nullptr;
    if (RunV3Command(frame, 14, x, &ans) <= 0)
        return -1;
    puts("#### GetWhiteListCount OK ####");
    SaveLog("DataLogger GetWhiteListCount() : OK", m_tm);
    SaveLog("DataLogger Get PLC version 3.0", m_tm);
    return DumpWhiteListCount(ans + 9) == 1 ? m_wl_count : 0;
}

int CZ655::DumpWhiteListCount(const uint8 *data)
{
    int count = (data[0] << 8) | data[1];
    int checksum = (data[2] << 8) | data[3];
    puts("#### Dump White List count ####");
    printf("tmp_count    = %d\n", count);
    printf("tmp_checksum = 0x%04X\n", checksum);
    puts("###############################");
    if (count > WHITELIST_SIZE) {
        // The list could not be held; what is held will fail its checksum.
        printf("white list count %d, only %d kept\n", count, WHITELIST_SIZE);
        SaveLogf(m_tm, "DataLogger DumpWhiteListCount() : count %d, only %d kept", count,
                 WHITELIST_SIZE);
        count = WHITELIST_SIZE;
    }
    if (count == 0 || (m_wl_count != 0 && m_wl_count == count))
        return 0;
    m_wl_count = count;
    m_wl_checksum = checksum;
    printf("set m_wl_count = %d\n", m_wl_count);
    printf("set m_wl_checksum = %04X\n", m_wl_checksum);
    return 1;
}

int CZ655::GetWhiteListSN()
{
    puts("#### GetWhiteListSN start ####");
    memset(arySNobj, 0, sizeof arySNobj);
    int offset = 0;
    for (int start = 0; start < m_wl_count; start += PAGE) {
        int n = m_wl_count - start < PAGE ? m_wl_count - start : PAGE;
        V3Exchange x = {};
        x.answer_len = 8 * n + 11;
        x.min_frame = 8 * n + 11;
        x.attempts = 3;
        x.timeout_us = m_cfg.m_delay_time_1;
        x.timed = true;
        snprintf(x.crc, sizeof x.crc, "#### GetWhiteListSN %d CRC Error ####\n", start);
        snprintf(x.none, sizeof x.none, "#### GetWhiteListSN %d No Response ####\n", start);
        uint8 frame[14];
        V3Frame(frame, 0x31, 14);
        frame[8] = (uint8)(start >> 8);
        frame[9] = (uint8)start;
        frame[10] = (uint8)(n >> 8);
        frame[11] = (uint8)n;
        uint8 *ans = nullptr;
        int r = RunV3Command(frame, 14, x, &ans);
        if (r < 0) {
            m_wl_retry = true;
            return 0;
        }
        // A lost page leaves no gap: the next page's serials take its place,
        // and the checksum tells.
        if (r == 0 || offset + 8 * n > (int)sizeof arySNobj)
            continue;
        printf("#### GetWhiteListSN index %d, data %d OK ####\n", start, n);
        printf("copy %d data to white list buf\n", 8 * n);
        memcpy(arySNobj + offset, ans + 9, (size_t)(8 * n));
        puts("=================== white list buf ===================");
        for (int s = 0; s < n; ++s) {
            printf("\nSN %d : ", offset / 8 + s + 1);
            PrintHexBytes(arySNobj + offset + 8 * s, SN_BYTES);
        }
        puts("\n======================================================");
        offset += 8 * n;
        printf("offset = %d\n", offset);
    }
    int ok = Verdict(DumpWhiteListSN() == 1, "GetWhiteListSN", m_tm);
    m_wl_retry = ok != 1;
    return ok;
}

int CZ655::DumpWhiteListSN()
{
    puts("############# Dump White List SN #############");
    printf("m_wl_count = %d\n", m_wl_count);
    int count = m_wl_count < 0 ? 0 : m_wl_count > WHITELIST_SIZE ? WHITELIST_SIZE : m_wl_count;
    for (int i = 0; i < count; ++i) {
        const uint8 *s = arySNobj + 8 * i;
        printf("SN %3d = 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n", i + 1, s[0],
               s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
        SaveLogf(m_tm,
                 "DataLogger DumpWhiteListSN() : SN %3d = 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
                 "0x%02X 0x%02X 0x%02X",
                 i + 1, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    }
    int checksum = Checksum(arySNobj, 8 * count);
    // The coordinator reports its sum in two bytes; the files keep it whole.
    if (m_plcver == 3)
        checksum &= 0xFFFF;
    printf("m_wl_checksum = 0x%04X, checksum = 0x%04X\n", m_wl_checksum, checksum);
    puts("##############################################");
    return m_wl_checksum == checksum ? 1 : 0;
}

int CZ655::ChangeWhiteList(uint8 code, const char *name, int count, const uint8 *sns)
{
    printf("#### %s start ####\n", name);
    int errors = 0;
    for (int start = 0; start < count && sns != nullptr; start += BATCH) {
        int n = count - start < BATCH ? count - start : BATCH;
        int len = 8 * n + 15;
        V3Exchange x = {};
        x.answer_len = 14;
        x.attempts = 3;
        x.write_timing = true;
        V3Lines(x, name);
        uint8 frame[8 * BATCH + 15];
        V3Frame(frame, code, len);
        frame[10] = (uint8)(n >> 8);
        frame[11] = (uint8)n;
        frame[12] = (uint8)(8 * n);
        memcpy(frame + 13, sns + 8 * start, (size_t)(8 * n));
        uint8 *ans = nullptr;
        if (RunV3Command(frame, len, x, &ans) <= 0) {
            ++errors;  // the next batch is still sent
            continue;
        }
        printf("#### %s index %d, data %d OK ####\n", name, start, n);
        SaveLogf(m_tm, "DataLogger %s() : OK", name);
    }
    if (errors > 0) {
        printf("#### %s Error ####\n", name);
        return 0;
    }
    printf("#### %s OK ####\n", name);
    return 1;
}

int CZ655::AddWhiteList(int count, const uint8 *sns)
{
    return ChangeWhiteList(0x42, "AddWhiteList", count, sns);
}

int CZ655::DeleteWhiteList(int count, const uint8 *sns)
{
    return ChangeWhiteList(0x43, "DeleteWhiteList", count, sns);
}

// ---- the white-list files ---------------------------------------------------

// One line of at most size - 1 characters without its line feed; the rest
// of a longer line is passed over so that it cannot pose as the next line.
// LINE_NONE at the end of the file, LINE_CUT for a last line that has no
// line feed: every line the daemon writes has one.
enum LineRead { LINE_NONE, LINE_WHOLE, LINE_CUT };
static LineRead ReadLine(FILE *f, char *buf, int size)
{
    if (fgets(buf, size, f) == nullptr)
        return LINE_NONE;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
        return LINE_WHOLE;
    }
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return c == '\n' ? LINE_WHOLE : LINE_CUT;
}

struct SerialLine {
    char text[SN_TEXT];
    uint8 bytes[SN_BYTES];
    int device;
    int ok_time;
};

// "serial device ok_time"; the serial must be 16 hexadecimal characters.
static bool ParseSerialLine(const char *line, SerialLine &out)
{
    char sn[WL_LINE];
    unsigned device = 0;
    long ok_time = 0;
    if (sscanf(line, "%255s %X %ld", sn, &device, &ok_time) != 3)
        return false;
    if (strlen(sn) != 16 || SerialBytes(sn, out.bytes, SN_BYTES) != SN_BYTES)
        return false;
    memcpy(out.text, sn, SN_TEXT);
    out.device = (int)device;  // two's complement: FFFFFFFF is -1
    out.ok_time = (int)ok_time;
    return true;
}

// Why a white-list file cannot be used at all, or null when it is whole:
// the three header lines in their written forms, then the serial lines,
// each ended by its line feed. SaveWhiteList writes the file whole, so
// anything less was cut short (killed, power lost) or is not a white list.
// Fewer lines than the count is said by the reader; the generation-2
// checksum then decides, and generation 3 takes the whole lines there are.
static const char *Damage(FILE *f)
{
    char line[WL_LINE];
    int count = 0, maxid = 0;
    unsigned checksum = 0;
    LineRead r = ReadLine(f, line, sizeof line);
    if (r == LINE_NONE)
        return ferror(f) ? "read fail" : "file empty";
    if (r == LINE_CUT || sscanf(line, "count=%d", &count) != 1 || count < 0 ||
        ReadLine(f, line, sizeof line) != LINE_WHOLE || sscanf(line, "checksum=%X", &checksum) != 1 ||
        ReadLine(f, line, sizeof line) != LINE_WHOLE || sscanf(line, "maxid=%d", &maxid) != 1)
        return ferror(f) ? "read fail" : "header damaged";
    int lines = 0;
    for (; lines < count && (r = ReadLine(f, line, sizeof line)) != LINE_NONE; ++lines) {
        if (r == LINE_CUT)
            return "file cut";
    }
    return ferror(f) ? "read fail" : nullptr;
}

int CZ655::ReadWhiteListFile(const char *path, const char *name, bool by_index)
{
    printf("\n#### %s start ####\n", name);
    m_wl_count = 0;
    m_wl_checksum = 0;
    m_wl_maxid = 0;
    FILE *f = HostOpen(path, "r");
    if (f == nullptr) {
        printf("#### %s open file Fail ####\n", name);
        SaveLogf(m_tm, "DataLogger %s() : fopen white list fail", name);
        return 0;
    }
    // An empty or cut file is a failed load, never an empty list: nothing
    // of it is taken.
    const char *damage = Damage(f);
    if (damage == nullptr && fseek(f, 0, SEEK_SET) != 0)
        damage = "read fail";
    if (damage != nullptr) {
        fclose(f);
        printf("#### %s %s ####\n", name, damage);
        SaveLogf(m_tm, "DataLogger %s() : white list %s", name, damage);
        return 0;
    }
    char line[WL_LINE];
    int count = 0, maxid = 0;
    unsigned checksum = 0;  // "%X" takes the 0x prefix or none
    ReadLine(f, line, sizeof line);
    sscanf(line, "count=%d", &count);
    ReadLine(f, line, sizeof line);
    sscanf(line, "checksum=%X", &checksum);
    ReadLine(f, line, sizeof line);
    sscanf(line, "maxid=%d", &maxid);
    m_wl_checksum = (int)checksum;
    m_wl_maxid = maxid;
    printf("Get : m_wl_count = 0x%02X, m_wl_checksum = 0x%04X, m_wl_maxid = %d\n", count,
           m_wl_checksum, m_wl_maxid);
    SaveLogf(m_tm, "DataLogger %s() : m_wl_count = 0x%02X, m_wl_checksum = 0x%04X, m_wl_maxid = %d",
             name, count, m_wl_checksum, m_wl_maxid);

    // By index (generation 2) serial i goes to arySNobj and record i, so no
    // more than the table holds are kept; the serials beyond still count
    // for the file's checksum, which then covers the kept ones alone.
    int lines = 0, kept = 0, dropped = 0;
    for (; lines < count && ReadLine(f, line, sizeof line) != LINE_NONE; ++lines) {
        SerialLine s;
        if (!ParseSerialLine(line, s)) {
            printf("white list line %d is not \"serial device time\", passed over\n", lines + 4);
            SaveLogf(m_tm, "DataLogger %s() : line %d passed over", name, lines + 4);
            continue;
        }
        if (!by_index) {
            for (int j = 0; j < m_snCount; ++j) {
                if (strncmp(m_devices[j].m_Sn, s.text, 16) == 0) {
                    m_devices[j].m_Device = s.device;
                    m_devices[j].m_ok_time = s.ok_time;
                    break;
                }
            }
        } else if (kept < DEVICE_COUNT) {
            memcpy(arySNobj + 8 * kept, s.bytes, SN_BYTES);
            m_devices[kept].m_Device = s.device;
            m_devices[kept].m_ok_time = s.ok_time;
            ++kept;
        } else {
            m_wl_checksum -= Checksum(s.bytes, SN_BYTES);
            ++dropped;
        }
    }
    fclose(f);
    if (lines < count) {
        printf("white list count=%d, but %d serial lines\n", count, lines);
        SaveLogf(m_tm, "DataLogger %s() : count=%d, but %d serial lines", name, count, lines);
    }
    if (dropped > 0) {
        printf("white list: %d serials beyond the %d records not loaded\n", dropped, DEVICE_COUNT);
        SaveLogf(m_tm, "DataLogger %s() : %d serials beyond %d records not loaded", name, dropped,
                 DEVICE_COUNT);
    }
    if (by_index)
        m_wl_count = kept;
    else
        m_wl_count = count < 0 ? 0 : count > WHITELIST_SIZE ? WHITELIST_SIZE : count;
    return 1;
}

int CZ655::LoadWhiteList()
{
    if (!ReadWhiteListFile(WHITE_LIST_FILE, "LoadWhiteList", true))
        return 0;
    return Verdict(DumpWhiteListSN() == 1, "LoadWhiteList", m_tm);
}

int CZ655::LoadWhiteListV3()
{
    if (!ReadWhiteListFile(WHITE_LIST_V3_FILE, "LoadWhiteListV3", false))
        return 0;
    puts("#### Dump White List V3 ####");
    for (int i = 0; i < m_snCount; ++i) {
        const DeviceRecord &r = m_devices[i];
        printf("Index %d, SN = %s, device = %08X, ok_time = %010ld\n", r.m_Addr, r.m_Sn,
               (unsigned)r.m_Device, (long)r.m_ok_time);
    }
    puts("############################");
    puts("#### LoadWhiteListV3 OK ####");
    SaveLog("DataLogger LoadWhiteListV3() : OK", m_tm);
    return 1;
}

int CZ655::SaveWhiteList()
{
    const char *path = m_plcver == 3   ? WHITE_LIST_V3_FILE
                       : m_plcver == 2 ? WHITE_LIST_FILE
                                       : nullptr;
    if (path == nullptr) {
        puts("#### SaveWhiteList open file Fail ####");
        SaveLog("DataLogger SaveWhiteList() : fopen fail", m_tm);
        return 0;
    }
    // Written aside and renamed into place: a save cut short leaves the
    // list that was there.
    FileReplacement f(path, true);
    if (!f.ok()) {
        puts("#### SaveWhiteList open file Fail ####");
        SaveLog("DataLogger SaveWhiteList() : fopen fail", m_tm);
        return 0;
    }
    int count = 0, checksum = 0;
    for (int i = 0; i < m_snCount; ++i) {
        if (m_devices[i].m_Sn[0] == '\0')
            continue;  // freed by a delete request
        uint8 sn[SN_BYTES];
        SerialBytes(m_devices[i].m_Sn, sn, SN_BYTES);
        checksum += Checksum(sn, SN_BYTES);
        ++count;
    }
    f.Printf("count=%d\n", count);
    f.Printf("checksum=0x%04X\n", checksum);
    f.Printf("maxid=%d\n", m_wl_maxid);
    for (int i = 0; i < m_snCount; ++i) {
        const DeviceRecord &r = m_devices[i];
        if (r.m_Sn[0] != '\0')
            f.Printf("%s %08X %010ld\n", r.m_Sn, (unsigned)r.m_Device, (long)r.m_ok_time);
    }
    if (!f.Commit()) {
        printf("#### SaveWhiteList write Fail : %s ####\n", strerror(f.Error()));
        SaveLog("DataLogger SaveWhiteList() : write fail", m_tm);
        return 0;
    }
    puts("#### SaveWhiteList OK ####");
    SaveLog("DataLogger SaveWhiteList() : OK", m_tm);
    return 1;
}
