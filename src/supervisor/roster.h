// Supervisor: the device roster read from the model list, the port table,
// the dispatch of each cycle's steps to the device families, and the
// scheduler's pure decisions.
#pragma once

#include <cstdint>
#include <ctime>

enum { ROSTER_SIZE = 1020, PORT_COUNT = 4, MODEL_NAME_SIZE = 64, INVERTER_ROWS = 6 };

struct MListRecord {
    int32_t Addr;
    int32_t devid;
    int32_t port;
    char model[MODEL_NAME_SIZE];
    int32_t model_index;
    uint8_t init;
    uint8_t first;
    uint8_t last;
};

extern MListRecord MList[ROSTER_SIZE];
extern const char INVERTER[INVERTER_ROWS][MODEL_NAME_SIZE];
extern uint8_t COM_OPENED[PORT_COUNT];
extern int32_t BUS_FD[PORT_COUNT];

// Each family's one object, created when its first record is set up.
class CZ655;
class CyberPower;
class ADtek_CS1;
extern CZ655 *pz655;
extern CyberPower *pcyberpower;
extern ADtek_CS1 *adtekcs1;

enum ModelIndex { MODEL_UNKNOWN = 0, MODEL_MORVEK = 1, MODEL_CYBERPOWER_1P = 2,
                  MODEL_CYBERPOWER_3P = 3, MODEL_ADTEK_CS1_T = 4, MODEL_TEST = 5 };

int GetModelList();
// At start: a slot a kill left staged but not copied is copied first.
void CopyStagedSlots(long now);
void Init();
void Show_State();
int GetAllData(long now);
int ReRegister(long now);
int AllRegister(long now);
void SaveList();

// Test family (no hardware): one cycle for one roster record.
void TestFamilyGetData(const MListRecord &rec, long now);
// Sets a test record up; 1 when it joined a port already open ("Do init").
int TestFamilySetUp(MListRecord &rec);
// After the marks: a record that joined an open port and carries the last
// mark publishes the device list.
void TestFamilyJoined(const MListRecord &rec);
void ResetTestFamily();

// ---- scheduler -------------------------------------------------------------

struct SConfigRecord {
    int32_t sample_time;  // minutes
    int32_t upload_time;  // minutes, printed only
};
extern SConfigRecord SConfig;

int GetConfig();
void Show_Time(const struct tm *t);
// A cycle is due at a new minute (or hour) that is a multiple of the
// sample time; a sample time of 0 or less is never due.
bool CycleDue(const struct tm &now, int sample_time, int last_minute, int last_hour);
// Handles the command line: -1 to go on to start-up, else the exit status.
int ParseOptions(int argc, char **argv);
// Start-up and the tick loop; never returns.
[[noreturn]] void RunScheduler();
