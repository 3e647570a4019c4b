// Coordinator commands: the generation-2 registration frames (offline
// queries, address assignment, removal) and the generation-3 frames to the
// coordinator at address 1, with their attempts and report lines.
#include "native/cz655.h"
#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <cstring>
#include <unistd.h>

// ---- serial numbers as text and bytes ---------------------------------------

int SerialBytes(const char *text, uint8 *sn, int count)
{
    if (sn == nullptr || count <= 0)
        return 0;
    memset(sn, 0, (size_t)count);
    if (text == nullptr)
        return 0;
    int k = 0;
    // The second digit is looked at only when the first was one, so the
    // text's NUL is never passed.
    for (; k < count; ++k) {
        int hi = HexValue(text[2 * k]);
        if (hi < 0)
            break;
        int lo = HexValue(text[2 * k + 1]);
        if (lo < 0)
            break;
        sn[k] = (uint8)((hi << 4) | lo);
    }
    return k;
}

void SerialText(const uint8 *sn, char *text)
{
    for (int k = 0; k < SN_BYTES; ++k)
        text = HexByte(text, sn[k]);
    *text = '\0';
}

// ---- generation 2 -----------------------------------------------------------

// An 8-byte request of the registration, its CRC laid out, sent through
// the transfer state.
static void SendGen2(int fd, const uint8 (&head)[6], uint8 addr, uint8 fcode)
{
    uint8 frame[8];
    memcpy(frame, head, sizeof head);
    MakeReadDataCRC(frame, sizeof frame);
    SendRequest(fd, frame, sizeof frame, addr, fcode);
}

int MySyncOffLineQuery(int fd, uint8 addr, uint8 slots, uint8 *buf, int len)
{
    if (buf != nullptr && len > 0)
        memset(buf, 0, (size_t)len);
    writeLog("SendSyncOffLineQuery enter!\n");
    SendGen2(fd, {addr, 0x00, 0x00, 0x05, 0x00, slots}, addr, 0x00);
    writeLog("SendSyncOffLineQuery exit!\n");
    // The devices answer in their slots; what came by then is read at once.
    ClockSleep(2);
    return GetQuery(fd, buf, len);
}

int MyOffLineQuery(int fd, uint8 addr, uint8 *buf, int len)
{
    if (buf != nullptr && len > 0)
        memset(buf, 0, (size_t)len);
    puts("Morveklogger:MyOffLineQuery");
    SendGen2(fd, {addr, 0x00, 0x00, 0x00, 0x00, 0x04}, addr, 0x00);
    puts("Morveklogger:MyOffLineQuery exit!");
    ClockSleepUs(200000);
    puts("Morveklogger:MyOffLineQuery GetRespond...");
    return GetQuery(fd, buf, len);
}

void RemoveRegisterQuery(int fd, uint8 addr)
{
    puts("SendRemoveRegisterQuery enter");
    // Nothing answers a removal.
    SendGen2(fd, {addr, 0xFE, 0x00, 0x02, 0x00, 0x00}, 0x00, 0xFE);
    puts("RemoveRegisterQuery exit");
}

enum { ALLOCATE_LEN = 19 };

// The address assignment for serial sn, CRC laid out; announced on the
// console as it is made.
static void AllocatedAddressFrame(uint8 (&frame)[ALLOCATE_LEN], const uint8 *sn, uint8 addr)
{
    puts("SendAllocatedAddress");
    const uint8 head[7] = {0x00, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x0A};
    memcpy(frame, head, sizeof head);
    memcpy(frame + 7, sn, SN_BYTES);
    frame[15] = addr;
    frame[16] = addr;
    MakeReadDataCRC(frame, ALLOCATE_LEN);
}

void SendAllocatedAddress(int fd, const uint8 *sn, uint8 addr)
{
    uint8 frame[ALLOCATE_LEN];
    AllocatedAddressFrame(frame, sn, addr);
    SendRequest(fd, frame, ALLOCATE_LEN, 0x00, 0xFF);
}

int MyAssignAddress(int fd, const uint8 *sn, uint8 addr)
{
    // A device busy on the power line gets longer each time.
    static const useconds_t PAUSE_US[3] = {100000, 500000, 1000000};
    class AssignSteps final : public ExchangeSteps {
    public:
        AssignSteps(uint8 (&frame)[ALLOCATE_LEN], const uint8 *sn, uint8 addr)
            : m_frame(frame), m_sn(sn), m_addr(addr)
        {
        }
        void Prepare(int k, Exchange &x) override
        {
            AllocatedAddressFrame(m_frame, m_sn, m_addr);
            x.pause_us = (int)PAUSE_US[k];
        }

    private:
        uint8 (&m_frame)[ALLOCATE_LEN];
        const uint8 *m_sn;
        uint8 m_addr;
    };
    uint8 frame[ALLOCATE_LEN] = {};  // laid out before each try
    AssignSteps steps(frame, sn, addr);
    // Any acceptable frame from the broadcast address acknowledges it.
    Exchange x = {0x00, 0xFF, GetRespond, 8, 1000000, 0, 0, false};
    uint8 *answer = nullptr;
    ExchangeOutcome outcome =
        ExchangeAttempts(fd, frame, ALLOCATE_LEN, x, Attempts{3, 0, 0}, &steps, &answer);
    return outcome == EXCHANGE_OK ? 1 : 0;
}

// ---- generation 3 -----------------------------------------------------------

void CZ655::V3Frame(uint8 *frame, uint8 code, int len)
{
    memset(frame, 0, (size_t)len);
    frame[0] = 0x01;
    frame[1] = code;
    frame[2] = (uint8)len;
}

time_t CZ655::StampTime()
{
    time_t now = ClockNow();
    ClockLocal(&now, &m_now);
    m_tm = &m_now;
    return now;
}

void CZ655::V3Lines(V3Exchange &x, const char *name)
{
    snprintf(x.crc, sizeof x.crc, "#### %s CRC Error ####\n", name);
    snprintf(x.crc_log, sizeof x.crc_log, "DataLogger %s() : CRC Error", name);
    snprintf(x.none, sizeof x.none, "#### %s No Response ####\n", name);
    snprintf(x.none_log, sizeof x.none_log, "DataLogger %s() : No Response", name);
}

int CZ655::RunV3Command(uint8 *frame, int len, const V3Exchange &x, uint8 **answer)
{
    // The white-list writes listen for longer with every attempt.
    static const int WRITE_WAIT_US[3] = {100000, 500000, 1000000};
    *answer = nullptr;
    if (len < 5 || len > TXBUFFER_SIZE)
        return 0;
    MakeReadDataCRC(frame, len);
    // The lines of a failed try, the code of the later tries, the listening
    // times of the white-list writes and the time's-up rule.
    class V3Steps final : public ExchangeSteps {
    public:
        V3Steps(CZ655 &dl, uint8 *frame, int len, const V3Exchange &x)
            : m_dl(dl), m_frame(frame), m_len(len), m_x(x)
        {
        }
        void Prepare(int k, Exchange &ex) override
        {
            if (k > 0 && m_x.retry_code != 0 && m_frame[1] != m_x.retry_code) {
                m_frame[1] = m_x.retry_code;
                MakeReadDataCRC(m_frame, m_len);
            }
            if (m_x.write_timing)
                ex.wait_us = WRITE_WAIT_US[k < 3 ? k : 2];
        }
        void Sent(int) override { m_dl.StampTime(); }
        bool Told(int, ExchangeOutcome outcome) override
        {
            if (outcome == EXCHANGE_OK)
                return true;
            bool bytes_came = outcome == EXCHANGE_CRC_ERROR;
            const char *line = bytes_came ? m_x.crc : m_x.none;
            const char *log = bytes_came ? m_x.crc_log : m_x.none_log;
            if (line[0] != '\0')
                fputs(line, stdout);
            if (log[0] != '\0')
                SaveLog(log, m_dl.m_tm);
            m_times_up = m_x.timed && m_dl.TimesUp();
            return !m_times_up;
        }
        bool m_times_up = false;

    private:
        CZ655 &m_dl;
        uint8 *m_frame;
        int m_len;
        const V3Exchange &m_x;
    };
    // The answer is awaited with the first attempt's code throughout.
    const uint8 fcode = frame[1];
    // A variable-length answer too short for the data the caller reads is
    // as useless as a corrupt one.
    Exchange ex = {0x01, fcode, GetRespond, x.answer_len, x.timeout_us, 0, x.min_frame, true};
    V3Steps steps(*this, frame, len, x);
    // The white-list writes wait 1 s for the coordinator to store the
    // serials before listening.
    const Attempts tries = {x.attempts, x.write_timing ? 1 : 0, 0};
    uint8 *ans = nullptr;
    if (ExchangeAttempts(m_fd, frame, len, ex, tries, &steps, &ans) == EXCHANGE_OK) {
        *answer = ans;
        return (x.timed && TimesUp()) ? -1 : 1;
    }
    return steps.m_times_up ? -1 : 0;
}

int CZ655::GetPLCStatus(int index)
{
    puts("#### GetPLCStatus start ####");
    // The record only names the device in the lines; the frame is the same.
    static const DeviceRecord NONE = {};
    const DeviceRecord &rec = (index >= 0 && index < DEVICE_COUNT) ? m_devices[index] : NONE;
    V3Exchange x = {};
    x.answer_len = 21;
    x.attempts = 2;
    x.timeout_us = m_cfg.m_delay_time_1;
    x.min_frame = 12;  // byte 9 and the CRC
    const char *fmt[4] = {"#### GetPLCStatus(%d) CRC Error : Address = %d, SN = %s ####\n",
                          "DataLogger GetPLCStatus(%d) CRC Error : Address = %d, SN = %s",
                          "#### GetPLCStatus(%d) No Response : Address = %d, SN = %s ####\n",
                          "DataLogger GetPLCStatus(%d) No Response : Address = %d, SN = %s"};
    char *dst[4] = {x.crc, x.crc_log, x.none, x.none_log};
    for (int k = 0; k < 4; ++k)
        snprintf(dst[k], sizeof x.crc, fmt[k], index, rec.m_Addr, rec.m_Sn);

    uint8 frame[14];
    V3Frame(frame, 0x32, 14);
    frame[11] = 0x05;
    uint8 *ans = nullptr;
    if (RunV3Command(frame, 14, x, &ans) <= 0) {
        puts("#### Suppose Busy ####");
        SaveLog("DataLogger GetPLCStatus() : Suppose Busy", m_tm);
        return 2;
    }
    printf("#### GetPLCStatus(%d) OK : Address = %d, SN = %s ####\n", index, rec.m_Addr, rec.m_Sn);
    SaveLogf(m_tm, "DataLogger GetPLCStatus(%d) OK : Address = %d, SN = %s", index, rec.m_Addr,
             rec.m_Sn);
    if (ans[9] & 0x20) {
        puts("#### Busy! ####");
        SaveLog("DataLogger GetPLCStatus() : Busy!", m_tm);
        return 1;
    }
    puts("#### Idle ####");
    SaveLog("DataLogger GetPLCStatus() : Idle", m_tm);
    return 0;
}

int CZ655::V3Ack(const char *name, uint8 code, const uint8 *sn, uint8 p8, uint8 p9,
                 uint8 retry_code)
{
    V3Exchange x = {};
    x.answer_len = 14;
    x.attempts = 2;
    x.timeout_us = m_cfg.m_delay_time_1;
    x.retry_code = retry_code;
    V3Lines(x, name);
    uint8 frame[15];
    V3Frame(frame, code, 15);
    if (sn != nullptr)
        memcpy(frame + 3, sn + 3, 5);  // the coordinator knows a device by its last five
    frame[8] = p8;
    frame[9] = p9;
    uint8 *ans = nullptr;
    return RunV3Command(frame, 15, x, &ans) > 0 ? 1 : 0;
}

// The commands whose acknowledgement is all there is to them.
int CZ655::AckCommand(const char *name, uint8 code, uint8 p8, uint8 p9)
{
    printf("#### %s start ####\n", name);
    if (!V3Ack(name, code, nullptr, p8, p9, 0))
        return 0;
    printf("#### %s OK ####\n", name);
    SaveLogf(m_tm, "DataLogger %s() : OK", name);
    return 1;
}

int CZ655::ClearWhiteList()
{
    return AckCommand("ClearWhiteList", 0x40, 0xFF, 0x00);
}

int CZ655::SendRejoinNetwork()
{
    return AckCommand("SendRejoinNetwork", 0x4A, 0xFF, 0xFF);
}

int CZ655::RunRejoin()
{
    return AckCommand("RunRejoin", 0x4E, 0x00, 0x01);
}
