// Operator request files that other software on the gateway drops into
// "/tmp": settings to write into hybrid inverters ("/tmp/TODOList") and
// white-list changes, rejoin and clear-all ("/tmp/WL_Changed").
#include "native/cz655.h"
#include "native/generation2.h"
#include "native/requestlines.h"
#include "seriallink/seriallink.h"
#include "services/places.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


enum { REJOIN_SENDS = 3, REJOIN_PAUSE_S = 5, REJOIN_WAIT_S = 900, BUSY_PAUSE_S = 60,
       BUSY_ASKS = 60 };

// ---- line readers -------------------------------------------------------------

RequestLine ReadRequestLine(FILE *f, char *line, int size)
{
    int n = 0, c = 0;
    bool any = false, nul_first = false, long_line = false;
    while ((c = fgetc(f)) != EOF && c != '\n') {
        if (!any)
            nul_first = c == '\0';
        any = true;
        if (n < size - 1)
            line[n++] = (char)c;
        else
            long_line = true;
    }
    line[n] = '\0';
    if (!any && c == EOF)
        return REQ_END;
    if (nul_first)
        return REQ_END;  // a line that starts with NUL ends the file
    return long_line ? REQ_TOO_LONG : REQ_TEXT;
}

bool BlankLine(const char *line)
{
    for (; *line != '\0'; ++line) {
        if (*line != ' ' && *line != '\t' && *line != '\r')
            return false;
    }
    return true;
}

// A decimal field as a whole (sign, digits, nothing else) inside int.
static bool DecimalField(const char *text, int *value)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    *value = (int)v;
    return true;
}

const char *ParseTodoLine(const char *line, TodoRequest &req)
{
    memset(&req, 0, sizeof req);
    // Fields are at most one line long, so none can run past its buffer.
    char sn[REQ_LINE_SIZE], addr[REQ_LINE_SIZE], count[REQ_LINE_SIZE];
    if (strlen(line) >= REQ_LINE_SIZE)
        return "line longer than 127 characters";
    if (sscanf(line, "%127s %127s %127s %127s", sn, addr, count, req.data) != 4)
        return "fewer than four fields";
    if (strlen(sn) >= sizeof req.sn)
        return "serial longer than 19 characters";
    memcpy(req.sn, sn, strlen(sn) + 1);
    if (!DecimalField(addr, &req.addr))
        return "block is not a decimal number";
    if (!DecimalField(count, &req.count) || req.count < 0)
        return "count is not a decimal number of 0 or more";
    return nullptr;
}

int TodoWord(const char *data, int k)
{
    size_t len = strlen(data);
    if ((size_t)(4 * k + 4) > len)
        return -1;
    int word = 0;
    for (int j = 0; j < 4; ++j) {
        int v = HexValue(data[4 * k + j]);
        if (v < 0)
            return -2;
        word = (word << 4) | v;
    }
    return word;
}

bool SerialTextValid(const char *sn)
{
    if (strlen(sn) != 16)
        return false;
    for (int k = 0; k < 16; ++k) {
        if (!((sn[k] >= '0' && sn[k] <= '9') || (sn[k] >= 'A' && sn[k] <= 'F')))
            return false;
    }
    return true;
}

const char *ParseChangeLine(const char *line, ChangeRequest &req)
{
    memset(&req, 0, sizeof req);
    char word[REQ_LINE_SIZE];
    if (strlen(line) >= REQ_LINE_SIZE)
        return "line longer than 127 characters";
    if (sscanf(line, "%127s", word) != 1)
        return "no request type";
    if (strlen(word) >= sizeof req.type)
        return "request type longer than 15 characters";
    memcpy(req.type, word, strlen(word) + 1);
    if (strstr(req.type, "ADD") == nullptr && strstr(req.type, "DEL") == nullptr)
        return nullptr;
    // The serial is the word from the fifth character on.
    req.has_sn = true;
    if (strlen(line) <= 4 || sscanf(line + 4, "%127s", word) != 1)
        word[0] = '\0';
    size_t n = strnlen(word, sizeof req.sn - 1);  // as much as the field holds
    memcpy(req.sn, word, n);
    req.sn[n] = '\0';
    if (strlen(word) > 16)
        return "serial longer than 16 characters";
    return nullptr;
}

// ---- claiming a request file --------------------------------------------------

const char *RequestFileRefusal(const struct stat &st, uid_t self, char *why, size_t size)
{
    if (S_ISLNK(st.st_mode))
        return "is a link";
    if (S_ISDIR(st.st_mode))
        return "is a folder";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_uid != 0 && st.st_uid != self) {
        const struct passwd *pw = getpwuid(st.st_uid);
        snprintf(why, size, "belongs to uid %u (%s)", (unsigned)st.st_uid,
                 pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "no user name");
        return why;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by others";
    // A hard link would make someone else's file (or one they can still
    // write under its other name) look like ours.
    if (st.st_nlink != 1)
        return "has another name";
    return nullptr;
}

static bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file at host path p opened for reading, if it is an order (checked
// on the name, and again on what was opened, which the name may no longer
// name); else -1 and one line saying why and what becomes of an unfit
// file (fate), the file shown as logical. *unfit when the file itself is no order (not
// merely one that could not be opened or changed meanwhile).
static int OpenOrder(const char *p, const char *logical, const char *fate, const char *name,
                     const struct tm *t, struct stat *st, bool *unfit)
{
    char why[96];
    const char *refusal = nullptr;
    int fd = -1;
    *unfit = false;
    if (lstat(p, st) != 0)
        return -1;
    refusal = RequestFileRefusal(*st, geteuid(), why, sizeof why);
    *unfit = refusal != nullptr;
    if (refusal == nullptr) {
        // Never blocks, never follows a link put there meanwhile.
        fd = open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (fd < 0)
            refusal = "cannot be opened";
        else if (fstat(fd, &opened) != 0 || !SameFile(opened, *st))
            refusal = "changed while it was checked";
        else
            *unfit = (refusal = RequestFileRefusal(opened, geteuid(), why, sizeof why)) != nullptr;
    }
    if (refusal == nullptr)
        return fd;
    if (fd >= 0)
        close(fd);
    if (!*unfit)
        fate = "not carried out";  // this time
    printf("#### %s : %s %s, %s ####\n", name, logical, refusal, fate);
    SaveLogf(t, "DataLogger %s() : %s %s, %s", name, logical, refusal, fate);
    return -1;
}

// A request file is claimed by renaming it to a name of our own in the
// same folder (one atomic step), so that a file the other side writes from
// now on is a new one, carried out next time. Only an order is claimed:
// anything else stays where it is, unread, with one line each cycle. The
// open claimed file, or null.
static FILE *ClaimRequestFile(const char *path, const char *claimed, const char *name,
                              const struct tm *t)
{
    HostPath from(path), to(claimed);
    struct stat st, now;
    bool unfit = false;
    if (!from.ok() || !to.ok())
        return nullptr;
    // A claimed file is still there when we were stopped while carrying it
    // out: it goes first, and a new request file waits for the next cycle.
    if (lstat(to.c_str(), &now) == 0) {
        int fd = OpenOrder(to.c_str(), claimed, "removed", name, t, &st, &unfit);
        if (fd >= 0) {
            printf("#### %s : %s left from before, carried out first ####\n", name, claimed);
            SaveLogf(t, "DataLogger %s() : %s left from before", name, claimed);
            FILE *f = fdopen(fd, "r");
            if (f == nullptr)
                close(fd);
            return f;
        }
        // Our own name holds no one's order: it would only block theirs.
        // One that could not be opened this time waits for the next.
        if (!unfit)
            return nullptr;
        if (rmdir(to.c_str()) != 0)  // an empty folder, else a file or link
            HostUnlink(claimed);
    }
    if (lstat(from.c_str(), &now) != 0)
        return nullptr;
    int fd = OpenOrder(from.c_str(), path, "not carried out", name, t, &st, &unfit);
    if (fd < 0)
        return nullptr;
    if (rename(from.c_str(), to.c_str()) != 0) {
        printf("#### %s : cannot claim %s : %s ####\n", name, path, strerror(errno));
        SaveLogf(t, "DataLogger %s() : claim %s fail", name, path);
        close(fd);
        return nullptr;
    }
    if (lstat(to.c_str(), &now) != 0 || !SameFile(now, st)) {
        // Replaced between the check and the claim: the file claimed is
        // checked and carried out next time.
        printf("#### %s : %s replaced while claimed, carried out next time ####\n", name, path);
        SaveLogf(t, "DataLogger %s() : %s replaced while claimed", name, path);
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

bool RequestFilesWaiting()
{
    static const char *const FILES[] = {TODO_FILE, TODO_CLAIMED, WL_CHANGED_FILE,
                                        WL_CHANGED_CLAIMED};
    struct stat st;
    for (const char *logical : FILES) {
        HostPath p(logical);
        if (p.ok() && lstat(p.c_str(), &st) == 0)
            return true;
    }
    return false;
}

static void ReleaseRequestFile(FILE *f, const char *claimed)
{
    fclose(f);
    HostUnlink(claimed);
}

// A line that cannot be carried out: said on the console and in the log.
static void SkipLine(const char *name, int number, const char *why, const struct tm *t)
{
    printf("line %d skipped : %s\n", number, why);
    SaveLogf(t, "DataLogger %s() : line %d skipped, %s", name, number, why);
}

// ---- settings written into hybrid inverters -------------------------------------

// Registers a block write needs from the request: the block's fields.
static int WordsNeeded(int block)
{
    switch (block) {
    case 144: return 15;
    case 160: return 7;
    case 1: return 14;
    default: return 0;
    }
}

int CZ655::RunTODOList()
{
    FILE *f = ClaimRequestFile(TODO_FILE, TODO_CLAIMED, "RunTODOList", m_tm);
    if (f == nullptr)
        return 0;
    puts("");
    puts("#### RunTODOList start ####");
    char line[REQ_LINE_SIZE];
    RequestLine r;
    for (int number = 1; (r = ReadRequestLine(f, line, sizeof line)) != REQ_END; ++number) {
        if (r == REQ_TOO_LONG) {
            SkipLine("RunTODOList", number, "line longer than 127 characters", m_tm);
            continue;
        }
        if (BlankLine(line))
            continue;
        TodoRequest req;
        const char *why = ParseTodoLine(line, req);
        if (why != nullptr) {
            SkipLine("RunTODOList", number, why, m_tm);
            continue;
        }
        memcpy(m_req_sn, req.sn, sizeof m_req_sn);
        m_req_addr = req.addr;
        m_req_count = req.count;
        memset(m_req_data, 0, sizeof m_req_data);
        printf("Get SN = %s, addr = %d, count = %d, data = %s\n", m_req_sn, m_req_addr,
               m_req_count, req.data);
        int taken = m_req_count < REQ_WORDS ? m_req_count : REQ_WORDS;
        char reason[96] = "";
        for (int k = 0; k < taken && reason[0] == '\0'; ++k) {
            int w = TodoWord(req.data, k);
            if (w == -1)
                snprintf(reason, sizeof reason, "count %d, but %d data words", m_req_count, k);
            else if (w == -2)
                snprintf(reason, sizeof reason, "data word %d is not hexadecimal", k);
            else
                printf("data[%d] = %04X\n", k, (unsigned)(m_req_data[k] = w));
        }
        if (reason[0] != '\0') {
            SkipLine("RunTODOList", number, reason, m_tm);
            continue;
        }

        int index = -1;
        for (int i = 0; i < m_snCount && index < 0; ++i) {
            if (m_devices[i].m_Sn[0] != '\0' && strncmp(m_devices[i].m_Sn, m_req_sn, 16) == 0)
                index = i;
        }
        if (index < 0)
            continue;
        DeviceRecord &d = m_devices[index];
        if (d.m_Online == 0) {
            printf("device[%d] %s offline, do nothing!\n", index, d.m_Sn);
            continue;
        }
        if (d.m_Device <= MI_DEVICE_LIMIT)
            continue;
        int need = WordsNeeded(m_req_addr);
        if (need == 0)
            continue;
        if (taken < need) {
            // The rest of the block would go out as zeros.
            snprintf(reason, sizeof reason, "block %d needs %d data words, count %d", m_req_addr,
                     need, m_req_count);
            SkipLine("RunTODOList", number, reason, m_tm);
            continue;
        }
        const int *w = m_req_data;
        if (m_req_addr == 144) {
            HybridRSInfo &s = m_hy_rs;
            int *fields[] = {&s.Mode, &s.StarHour, &s.StarMin, &s.EndHour, &s.EndMin,
                             &s.Multi_Module_Setting, &s.Battery_Type, &s.Battery_Current,
                             &s.Battery_Shutdown_Voltage, &s.Battery_Floating_Voltage,
                             &s.Battery_Reserve_Percentage, &s.Peak_Shaving_Power,
                             &s.Start_Frequency, &s.End_Frequency, &s.Feed_in_Power};
            for (int k = 0; k < 15; ++k)
                *fields[k] = w[k];
            SaveLog("DataLogger RunTODOList() : run SetHybridRSInfo()", m_tm);
            SetHybridRSInfo(index);
        } else if (m_req_addr == 160) {
            HybridRRSInfo &s = m_hy_rrs;
            int *fields[] = {&s.Charge, &s.Charge_Power, &s.Discharge_Power,
                             &s.Ramp_Rate_Percentage, &s.Degree_Lead_Lag, &s.Volt_VAr_QV,
                             &s.AC_Coupling_Power};
            for (int k = 0; k < 7; ++k)
                *fields[k] = w[k];
            SaveLog("DataLogger RunTODOList() : run SetHybridRRSInfo()", m_tm);
            SetHybridRRSInfo(index);
        } else {
            HybridIDData &s = m_hy_id;
            s.Grid_Voltage = w[0];
            s.Model = w[1] & 0xFF;
            s.HW_Ver = (w[1] >> 8) & 0xFF;
            s.SN_Hi = w[2];
            s.SN_Lo = w[3];
            s.Year = w[4];
            s.Month = w[5];
            s.Date = w[6];
            s.Inverter_Ver = w[7];
            s.DD_Ver = w[8];
            s.EEPROM_Ver = w[9];
            s.Display_Ver = w[10];
            s.Flags1 = w[12];  // word 11 (register 0x000C) is not kept
            s.Flags2 = w[13];
            SaveLog("DataLogger RunTODOList() : run SetHybridIDData()", m_tm);
            SetHybridIDData(index);
        }
    }
    ReleaseRequestFile(f, TODO_CLAIMED);
    puts("");
    puts("#### RunTODOList end ####");
    return 1;
}

// ---- white-list changes ---------------------------------------------------------

void CZ655::DeleteRequest(const char *sn, bool *changed)
{
    for (int i = 0; i < m_snCount; ++i) {
        DeviceRecord &d = m_devices[i];
        if (d.m_Sn[0] == '\0' || strcmp(d.m_Sn, sn) != 0)
            continue;
        printf("Clean index %d data\n", i);
        for (int k = 0; k < REJOIN_SENDS; ++k) {
            SendRejoinNetwork();
            puts("sleep 5 sec.");
            ClockSleep(REJOIN_PAUSE_S);
        }
        d.m_Sn[0] = '\0';
        d.m_Device = -2;
        d.m_Err = d.m_FWVer = d.m_ok_time = 0;
        uint8 bytes[SN_BYTES];
        SerialBytes(sn, bytes, SN_BYTES);
        StampTime();
        SaveLog("DataLogger RunWhiteListChanged() : run DeleteWhiteList()", m_tm);
        DeleteWhiteList(1, bytes);
        ClockSleep(1);
        *changed = true;
    }
}

void CZ655::AddRequest(const char *sn, bool *changed)
{
    int free_index = -1;
    for (int i = 0; i < m_snCount; ++i) {
        if (strcmp(m_devices[i].m_Sn, sn) == 0) {
            printf("%s already in list!\n", sn);
            return;
        }
        if (free_index < 0 && m_devices[i].m_Sn[0] == '\0')
            free_index = i;
    }
    bool appended = free_index < 0;
    int index = appended ? m_snCount : free_index;
    // Records past m_usable have no address of their own.
    if (index >= m_usable || index >= DEVICE_COUNT) {
        printf("#### no free record for %s, not added ####\n", sn);
        SaveLogf(m_tm, "DataLogger RunWhiteListChanged() : no free record for %s", sn);
        return;
    }
    DeviceRecord &d = m_devices[index];
    snprintf(d.m_Sn, sizeof d.m_Sn, "%s", sn);
    d.m_Device = -2;
    d.m_Err = d.m_Online = d.m_FWVer = d.m_ok_time = 0;
    *changed = true;

    uint8 bytes[SN_BYTES];
    SerialBytes(sn, bytes, SN_BYTES);
    StampTime();
    SaveLog("DataLogger RunWhiteListChanged() : run AddWhiteList()", m_tm);
    AddWhiteList(1, bytes);
    ClockSleep(1);
    RemoveRegisterQuery(m_fd, d.m_Addr);
    ClockSleepUs(500000);
    if (MyAssignAddress(m_fd, bytes, d.m_Addr)) {
        printf("#### MyAssignAddress(%d) OK! ####\n", d.m_Addr);
        d.m_Device = -1;
        d.m_Online = 1;
        d.m_ok_time = (int)StampTime();
        GetDevice(index);
    } else {
        printf("#### MyAssignAddress(%d) fail! ####\n", d.m_Addr);
    }
    if (appended)
        ++m_snCount;  // whether or not the device took its address
}

void CZ655::EndAfterClearAll(FILE *f)
{
    ReleaseRequestFile(f, WL_CHANGED_CLAIMED);
    StampTime();
    SaveLog("DataLogger RunWhiteListChanged() : RunClearAll() end, stop program", m_tm);
    CloseLog();
    ClockSleep(1);
    // The gateway's service manager starts us again; we end ourselves only
    // (never another process of this name) once everything is on disk.
    SyncAll();
    exit(CLEAR_ALL_EXIT);
}

int CZ655::RunWhiteListChanged()
{
    StampTime();
    FILE *f = ClaimRequestFile(WL_CHANGED_FILE, WL_CHANGED_CLAIMED, "RunWhiteListChanged", m_tm);
    if (f == nullptr)
        return 0;
    puts("");
    puts("#### RunWhiteListChanged start ####");
    bool changed = false;
    char line[REQ_LINE_SIZE];
    RequestLine r;
    for (int number = 1; (r = ReadRequestLine(f, line, sizeof line)) != REQ_END; ++number) {
        if (r == REQ_TOO_LONG) {
            SkipLine("RunWhiteListChanged", number, "line longer than 127 characters", m_tm);
            continue;
        }
        if (BlankLine(line))
            continue;
        ChangeRequest req;
        const char *why = ParseChangeLine(line, req);
        if (req.type[0] != '\0')
            printf("type = %s\n", req.type);
        if (req.has_sn)
            printf("sn = %s\n", req.sn);
        if (why != nullptr) {
            SkipLine("RunWhiteListChanged", number, why, m_tm);
            continue;
        }
        bool add = strcmp(req.type, "ADD") == 0, del = strcmp(req.type, "DEL") == 0;
        if ((add || del) && !SerialTextValid(req.sn)) {
            // Written into the white-list files it would spoil their checksum.
            SkipLine("RunWhiteListChanged", number,
                     "serial is not 16 upper-case hexadecimal characters", m_tm);
            continue;
        }
        if (del) {
            DeleteRequest(req.sn, &changed);
        } else if (add) {
            AddRequest(req.sn, &changed);
        } else if (strcmp(req.type, "Rejoin") == 0) {
            puts("run Rejoin");
            StampTime();
            SaveLog("DataLogger RunWhiteListChanged() : run RunRejoin()", m_tm);
            RunRejoin();
        } else if (strcmp(req.type, "ClearAll") == 0) {
            puts("run ClearAll");
            StampTime();
            SaveLog("DataLogger RunWhiteListChanged() : run RunClearAll()", m_tm);
            RunClearAll();
            puts("RunClearAll end, restart this program.");
            EndAfterClearAll(f);
        } else {
            SkipLine("RunWhiteListChanged", number, "unknown request type", m_tm);
        }
    }
    ReleaseRequestFile(f, WL_CHANGED_CLAIMED);
    if (changed) {
        SaveWhiteList();
        // The MIList staging file is shared by the roster's families: framed
        // here in mid-walk by a family that is not both first and last, it
        // would hold this family's records twice or past its closing tag.
        // The cycle writes it again after the polling anyway.
        if (m_first && m_last)
            WriteMIListXML();
    }
    puts("");
    puts("##### RunWhiteListChanged end #####");
    return 1;
}

// ---- clear-all --------------------------------------------------------------------

int CZ655::RunClearAll()
{
    puts("#### RunClearAll start ####");
    for (int k = 0; k < REJOIN_SENDS; ++k) {
        SendRejoinNetwork();
        puts("sleep 5 sec.");
        ClockSleep(REJOIN_PAUSE_S);
    }
    ClearWhiteList();
    puts("sleep 5 sec.");
    ClockSleep(REJOIN_PAUSE_S);
    RunRejoin();
    puts("sleep 15 min.");
    ClockSleep(REJOIN_WAIT_S);
    // A coordinator that never stops being busy must not hold the daemon
    // for ever: after an hour of busy answers it is left to itself.
    for (int asked = 1;; ++asked) {
        puts("check PLC status");
        int status = GetPLCStatus(0);
        if (status == 0) {
            puts("idle, sleep 1 sec.");
            ClockSleep(1);
            break;
        }
        if (status == 1 && asked < BUSY_ASKS) {
            puts("busy, sleep 60 sec.");
            ClockSleep(BUSY_PAUSE_S);
            continue;
        }
        if (status == 1) {
            printf("busy %d times, sleep 60 sec. and go on\n", asked);
            SaveLogf(m_tm, "DataLogger RunClearAll() : busy %d times, go on", asked);
        } else {
            puts("suppose busy, sleep 60 sec.");
        }
        ClockSleep(BUSY_PAUSE_S);
        break;
    }
    puts("##### RunClearAll end #####");
    return 1;
}
