// The native family's output row and its part of the output files: the
// slot-file operations, its device-list lines and its MIList blocks.
#include "native/cz655.h"

#include "services/places.h"

#include <cstring>

const OutputRow NATIVE_OUTPUT = {
    "DataLogger",
    {NATIVE_USB_CHECK, NATIVE_USB_ROOT, false, nullptr},
    {
        {SLOT_LOG, "DataLogger SaveLogXML()",
         "==== SaveLogXML file size = %d, too small, don't copy file to storage ====\n",
         NATIVE_USB_ROOT},
        {SLOT_ERRLOG, "DataLogger SaveErrorLogXML()",
         "==== SaveErrorLogXML file size = %d, too small, don't copy file to storage ====\n",
         NATIVE_USB_ROOT},
        {SLOT_ENV, "CZ655 SaveEnvXML()",
         "==== SaveEnvXML file size = %d, too small, don't copy file to storage ====\n",
         NATIVE_USB_ROOT},
    },
    false,
    "#### SaveDeviceList Start ####",
    "==================== Set MIList XML start ====================",
};
const StorageRoots &NATIVE_ROOTS = NATIVE_OUTPUT.roots;

struct tm CZ655::CycleTime() const
{
    struct tm t = {};
    t.tm_sec = m_cycle_sec;
    t.tm_min = m_cycle_min;
    t.tm_hour = m_cycle_hour;
    t.tm_mday = m_cycle_day;
    t.tm_mon = m_cycle_mon;
    t.tm_year = m_cycle_year;
    return t;
}

// ---- slot files -------------------------------------------------------------------
// CZ655 has no ENV records; it keeps the ENV staging file's framing when it
// is first or last in the roster.

int CZ655::SetLogXML()
{
    return SetSlotFile(m_out, NATIVE_OUTPUT, SLOT_LOG, CycleTime());
}

int CZ655::SetErrorLogXML()
{
    return SetSlotFile(m_out, NATIVE_OUTPUT, SLOT_ERRLOG, CycleTime());
}

int CZ655::SetEnvXML()
{
    return SetSlotFile(m_out, NATIVE_OUTPUT, SLOT_ENV, CycleTime());
}

int CZ655::SaveLogXML(bool first, bool last)
{
    return SaveSlot(m_out, NATIVE_OUTPUT, SLOT_LOG, first, last, m_tm);
}

int CZ655::SaveErrorLogXML(bool first, bool last)
{
    return SaveSlot(m_out, NATIVE_OUTPUT, SLOT_ERRLOG, first, last, m_tm);
}

int CZ655::SaveEnvXML(bool first, bool last)
{
    return SaveSlot(m_out, NATIVE_OUTPUT, SLOT_ENV, first, last, m_tm);
}

// ---- device list --------------------------------------------------------------------

static const char *DeviceName(int device)
{
    if (device < 0)
        return "Morvek_unknown";
    return device > MI_DEVICE_LIMIT ? "Morvek-Hybrid" : "Morvek-MI";
}

int CZ655::SaveDeviceList(bool first, bool last)
{
    FILE *fp = BeginDeviceList(NATIVE_OUTPUT, first, m_tm);
    if (fp == nullptr)
        return 0;
    // Every entry's records are looked up at once (a look-up per entry would
    // scan the buffers once per entry). The LOG key leaves out the first
    // character, so that it matches the A and B forms of a two-channel MI's
    // sn as well.
    int count = m_snCount < DEVICE_COUNT ? m_snCount : DEVICE_COUNT;
    char sns[DEVICE_COUNT][SN_TEXT];
    const char *log_keys[DEVICE_COUNT], *err_keys[DEVICE_COUNT];
    for (int i = 0; i < count; ++i) {
        EntrySerial(i, sns[i]);
        err_keys[i] = sns[i];
        log_keys[i] = sns[i][0] != '\0' ? sns[i] + 1 : sns[i];
    }
    RecordSpan log_spans[DEVICE_COUNT], err_spans[DEVICE_COUNT];
    FindRecords(m_out.m_log_buf.Text(), log_keys, count, log_spans);
    FindRecords(m_out.m_errlog_buf.Text(), err_keys, count, err_spans);

    for (int i = 0; i < count; ++i) {
        const char *sn = sns[i];
        if (sn[0] == '\0')
            continue;
        const DeviceRecord &dev = m_devices[i];
        WriteDeviceHead(fp, dev.m_Addr, sn, dev.m_Online, DeviceName(dev.m_Device));
        if (dev.m_Online == 0) {
            fputs("Empty Empty", fp);
        } else {
            bool dual = RecordKind(dev.m_Device, sn) == REC_MI_DUAL;
            if (!WriteSpanPart(fp, "ENERGY", log_spans[i], dual))
                printf("%d log index_tmp = NULL!\n", dev.m_Addr);
            if (!WriteSpanPart(fp, "ERROR", err_spans[i], dual))
                printf("%d errlog index_tmp = NULL!\n", dev.m_Addr);
        }
        fputc('\n', fp);
    }
    return EndDeviceList(NATIVE_OUTPUT, fp, last, m_tm);
}

// ---- MIList -------------------------------------------------------------------------

// One MIList record block of a native device; letter 'A' or 'B' for a
// channel of a two-channel MI, 0 otherwise.
static void WriteNativeBlock(FILE *fp, const char *sn, char letter, int port, int addr,
                             int model, const char *other_type)
{
    char channel_sn[SN_TEXT + 1];
    if (letter != 0)
        snprintf(channel_sn, sizeof channel_sn, "%c%s", letter, sn + 1);
    char model_text[16];
    snprintf(model_text, sizeof model_text, "%d", model);
    MIListBlock b = {letter != 0 ? channel_sn : sn, sn, port, addr, "MORVEK", model_text,
                     other_type, CZ655::DevId(sn, letter)};
    WriteMIListBlock(fp, b);
}

int CZ655::WriteMIListXML()
{
    struct tm now_tm;
    const struct tm *t = m_tm;
    if (t == nullptr) {
        time_t now = ClockNow();
        t = ClockLocal(&now, &now_tm);
    }
    FILE *fp = BeginMIList(NATIVE_OUTPUT, m_first, t);
    if (fp == nullptr)
        return 0;
    int count = m_snCount < DEVICE_COUNT ? m_snCount : DEVICE_COUNT;
    for (int i = 0; i < count; ++i) {
        char sn[SN_TEXT];
        if (EntrySerial(i, sn) == 0)
            continue;
        const DeviceRecord &dev = m_devices[i];
        int port = m_cfg.m_com_port;
        if (dev.m_Device < 0) {
            WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, DecimalModel(sn), nullptr);
        } else if (dev.m_Device > MI_DEVICE_LIMIT) {
            // A hybrid's model is characters 7 and 8, hexadecimal.
            int model = strnlen(sn, SN_TEXT - 1) > 6 ? (int)ReadHex(sn + 6, 2) : 0;
            WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, model, "2");
        } else {
            // Here the model number is read in decimal: "000A" is a
            // single-channel MI in this list.
            int model = DecimalModel(sn);
            printf("Get index %d model = %d\n", i, model);
            if (model >= 3) {
                WriteNativeBlock(fp, sn, 'A', port, dev.m_Addr, model, "0");
                WriteNativeBlock(fp, sn, 'B', port, dev.m_Addr, model, "0");
            } else {
                WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, model, "0");
            }
        }
    }
    return EndMIList(m_out, NATIVE_OUTPUT, fp, m_last, t);
}
