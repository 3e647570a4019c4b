// ADtek CS1 temperature sensors on a Modbus-RTU line. One object serves
// every roster record of the model; each poll reads one sensor's raw
// temperature and its decimal places and writes its ENV record.
#pragma once

#include "output/output.h"
#include "services/services.h"

#include <ctime>

extern const OutputRow ADTEK_OUTPUT;

class ADtek_CS1 {
public:
    ADtek_CS1();
    virtual ~ADtek_CS1();

    int Init(int port, bool open, bool timezone, int fd);
    // The port of the record about to be polled and its descriptor: one
    // object serves the records of every port.
    void UsePort(int port, int fd);
    void GetEnv(int addr, int devid, long now, bool first, bool last);
    int GetTemp();
    int GetPoint();
    void DumpTemp(const uint8 *data);
    void DumpPoint(const uint8 *data);
    void CleanParameter();
    int GetTimezone();
    void GetLocalTime();
    int SetPath();

    // ---- records and lists ----
    int SetEnvXML();
    int WriteEnvXML();
    int SaveEnvXML(bool first, bool last);
    int SetLogXML();
    int SaveLogXML(bool first, bool last);
    int SetErrorLogXML();
    int SaveErrorLogXML(bool first, bool last);
    int WriteMIListXML(bool first, bool last);
    int SaveDeviceList(bool first, bool last);

    int Addr;
    int DEVID;
    int m_fd;
    int m_env_temp;    // raw temperature, unsigned 16 bits
    int m_env_point;   // its decimal places, unsigned 16 bits
    int m_fail_count;  // reads of this poll that failed, 0..2
    bool m_tz_pending;
    time_t m_cycle_time;
    struct tm m_now;  // storage behind m_tm
    struct tm *m_tm;  // the cycle time (in Init: the local time taken)

    DLConfig m_cfg;
    // Its ENV record of the poll; no LOG or ERRLOG records.
    FamilyOutput m_out{0, 0, 1024};

private:
    // One read of the holding register reg: its data bytes, or null.
    const uint8 *ReadHolding(const char *name, int reg);
};
