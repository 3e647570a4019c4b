// CyberPower single-phase PV inverters on a Modbus-RTU line. One object
// serves every roster record of the model; each poll reads one inverter's
// serial number, power values and event words and writes its records.
#pragma once

#include "output/output.h"
#include "services/services.h"

#include <ctime>

// Power values (52 input registers from 0x1038), named after their dump labels.
struct CyberPowerInfo {
    uint32_t Today_kWh;        // Wh, 32 bits, low word first
    uint32_t System_Life_kWh;  // Wh, 32 bits, low word first
    int Input1_Volt;           // 0.1 V
    int Input1_Curr;           // 0.01 A
    int Input1_Watt;           // W
    int Input2_Volt;
    int Input2_Curr;
    int Input2_Watt;
    int AC_Volt;
    int AC_Curr;
    int AC_Watt;
    int AC_Freq;  // 0.01 Hz
};

enum { CP_EVENT_WORDS = 8, CP_ERROR_FLAGS = 70, CP_SN_SIZE = 20 };

// The named error flags: X(word, bit, name), word 1 for I_Event_1_Vendor.
// Within a class letter (E grid, W warning, F fault) the code in the name
// is 16 * k + bit, k counting the class's words from 0.
#define CP_ERROR_FLAG_TABLE(X)                                                          \
    X(1, 0, E00_No_Grid) X(1, 1, E01_AC_Over_Frequency_A) X(1, 2, E02_AC_Under_Frequency_A) \
    X(1, 3, E03_AC_Over_Volt_A) X(1, 4, E04_AC_Under_Volt_A) X(1, 9, E09_Grid_Quality)   \
    X(1, 11, E11_AC_Over_Frequency_B) X(1, 12, E12_AC_Under_Frequency_B)                 \
    X(1, 13, E13_AC_Over_Volt_B) X(1, 14, E14_AC_Under_Volt_B)                           \
    X(1, 15, E15_AC_Over_Frequency_C)                                                    \
    X(2, 0, E16_AC_Under_Frequency_C) X(2, 1, E17_AC_Over_Volt_C)                        \
    X(2, 2, E18_AC_Under_Volt_C)                                                         \
    X(3, 0, W00_Input1_Under_Volt) X(3, 1, W01_Input2_Under_Volt)                        \
    X(3, 2, W02_Input3_Under_Volt) X(3, 3, W03_Input4_Under_Volt)                        \
    X(3, 4, W04_Input1_Over_Volt) X(3, 5, W05_Input2_Over_Volt)                          \
    X(3, 6, W06_Input3_Over_Volt) X(3, 7, W07_Input4_Over_Volt) X(3, 10, W10_HW_Fan)     \
    X(4, 1, F01_Component_above_limit_A) X(4, 2, F02_Component_above_limit_B)            \
    X(4, 3, F03_Component_above_limit_C) X(4, 5, F05_Under_Temp)                         \
    X(4, 6, F06_NTC1_Over_Temp) X(4, 7, F07_HW_NTC1_Failure) X(4, 8, F08_NTC2_Over_Temp) \
    X(4, 9, F09_HW_NTC2_Failure) X(4, 10, F10_NTC3_Over_Temp)                            \
    X(4, 11, F11_HW_NTC3_Failure) X(4, 12, F12_NTC4_Over_Temp)                           \
    X(4, 13, F13_HW_NTC4_Failure) X(4, 14, F14_Firmware_are_not_compatible)              \
    X(4, 15, F15_HW_DSP_ADC1)                                                            \
    X(5, 0, F16_HW_DSP_ADC2) X(5, 1, F17_HW_DSP_ADC3) X(5, 2, F18_HW_DSP_ADC4)           \
    X(5, 3, F19_HW_Red_ADC1) X(5, 4, F20_HW_Efficiency) X(5, 5, F21_HW_FAN)              \
    X(5, 6, F22_HW_COMM1) X(5, 7, F23_HW_COMM2) X(5, 8, F24_Ground_Current)              \
    X(5, 9, F25_RCMU_Fail) X(5, 10, F26_Insulation) X(5, 12, F28_HW_Relay_Short)         \
    X(5, 13, F29_HW_Relay_Open) X(5, 14, F30_Bus_Unbalance) X(5, 15, F31_HW_Bus1_OVR)    \
    X(6, 0, F32_HW_Bus1_UVR) X(6, 1, F33_HW_Bus2_OVR) X(6, 2, F34_HW_Bus2_UVR)           \
    X(6, 3, F35_HW_Bus_OVR) X(6, 4, F36_AC_Over_Current_A_transient)                     \
    X(6, 5, F37_AC_Over_Current_A) X(6, 6, F38_AC_Over_Current_B_transient)              \
    X(6, 7, F39_AC_Over_Current_B) X(6, 8, F40_AC_Over_Current_C_transient)              \
    X(6, 9, F41_AC_Over_Current_C) X(6, 10, F42_HW_CT_Fail_A) X(6, 11, F43_HW_CT_Fail_B) \
    X(6, 12, F44_HW_CT_Fail_C) X(6, 13, F45_HW_AC_OCR)                                   \
    X(7, 12, F60_Input1_Over_Current) X(7, 13, F61_Input2_Over_Current)                  \
    X(8, 6, F70_Input1_Over_Current_transient) X(8, 7, F71_Input2_Over_Current_transient)

// The event words (8 input registers from 0x10C6) and the flags decoded from them.
struct CyberPowerEvents {
    int I_Event_1_Vendor, I_Event_2_Vendor, I_Event_3_Vendor, I_Event_4_Vendor,
        I_Event_5_Vendor, I_Event_6_Vendor, I_Event_7_Vendor, I_Event_8_Vendor;
};
struct CyberPowerFlags {
#define CP_FLAG_FIELD(word, bit, name) uint8 name;
    CP_ERROR_FLAG_TABLE(CP_FLAG_FIELD)
#undef CP_FLAG_FIELD
};

// One row of the flag table.
struct CyberPowerFlag {
    int word;  // 1 .. 8
    int bit;
    const char *name;
    uint8 CyberPowerFlags::*flag;
};
extern const CyberPowerFlag CP_FLAGS[CP_ERROR_FLAGS];
// Event word k (1 .. 8) of a record.
int EventWord(const CyberPowerEvents &events, int k);

// Decoding of the answers' data bytes (high byte first).
uint32_t CpWord32(const uint8 *data, int reg);  // registers reg (low) and reg + 1 (high)
// The serial text of 16 data bytes: up to the first zero byte; a byte that
// is not printable or would break an XML record is taken as '?'.
void CpSerialText(const uint8 *data, char *sn);

extern const OutputRow CYBERPOWER_OUTPUT;

class CyberPower {
public:
    CyberPower();
    virtual ~CyberPower();

    int Init(int port, bool open, bool timezone, int fd);
    // The port of the record about to be polled and its descriptor: one
    // object serves the records of every port.
    void UsePort(int port, int fd);
    void Get1PData(int addr, int devid, long now, bool first, bool last);
    int GetSN();
    int Get1PPowerInfo();
    int GetErrorCode();
    void DumpSN(const uint8 *data);
    void Dump1PPowerInfo(const uint8 *data);
    void DumpErrorCode(const uint8 *data);
    void ParserErrorCode();
    void CleanParameter();
    int GetTimezone();
    void GetLocalTime();
    int SetPath();
    // An event word set, or report time.
    bool ErrorLogDue() const;
    // The first non-zero event word, or 0.
    int ErrorCode() const;

    // ---- records and lists ----
    int SetLogXML();
    int WriteLogXML();
    int SaveLogXML(bool first, bool last);
    int SetErrorLogXML();
    int WriteErrorLogXML();
    int SaveErrorLogXML(bool first, bool last);
    int SetEnvXML();
    int SaveEnvXML(bool first, bool last);
    int WriteMIListXML(bool first, bool last, int type);
    int SaveDeviceList(bool first, bool last, int type);

    int Addr;
    int DEVID;
    int m_fd;
    int m_fail_count;  // reads of this poll that failed, 0..3
    bool m_tz_pending;
    time_t m_cycle_time;
    struct tm m_now;  // storage behind m_tm
    struct tm *m_tm;  // the cycle time (in Init: the local time taken)
    char SN[CP_SN_SIZE];
    CyberPowerInfo m_power;
    CyberPowerEvents m_events;
    CyberPowerFlags m_flags;

    DLConfig m_cfg;
    // One device per poll: its LOG record, and an ERRLOG record with room
    // for every code and system code; no ENV records.
    FamilyOutput m_out{1024, 2048, 0};

private:
    // One read of count input registers from reg: the data bytes, or null.
    const uint8 *ReadInputs(const char *name, int reg, int count);
};
