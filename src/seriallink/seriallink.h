// Serial link: port set-up, the shared transfer state with its transmit
// path, the response collectors and the Modbus-RTU frame codec.
#pragma once

#include "services/services.h"

#include <poll.h>
#include <sys/types.h>

struct termios;

// ---- port set-up -----------------------------------------------------------

extern const char *const szPort[4];  // port number - 1 -> device path

// Descriptor (>= 0), or -1 open failed, -2 tcgetattr failed, -3 tcsetattr failed.
int MyModbusDrvInit(const char *path, int baud, int data_bits, char parity, int stop_bits);
// A port whose adapter was unplugged hangs up: its reads give end of file or
// EIO, which are neither answers nor noise, and its writes fail. True when
// poll reports that (or fd is not open); false for -1.
bool LineHungUp(int fd);
// For a port that MyModbusDrvInit opened (any other fd is never lost):
// PortLost is true once its line has hung up. Then the device is let go at
// once and the descriptor number stays taken by a stand-in that reads as
// hung up, so that port table entries never name another file; one console
// and log line ("who" begins it, e.g. "DataLogger GetData()") says it is lost.
bool PortLost(int fd, const char *who, const struct tm *now);
// At the start of a cycle: a lost port is opened again with the path and
// settings it was first opened with, on the same descriptor number, with one
// line when it is back. 1 when the port is usable, 0 while it is gone.
int KeepPort(int fd, const char *who, const struct tm *now);
// 'O' for a text containing "Odd", else 'E' for one containing "Even", else 'N'.
char ParityLetter(const char *text);
// COM port 1..4 opened with MyModbusDrvInit ("port = %s " first); its
// descriptor, or -1 (also for a port number outside 1..4, said so).
int OpenComPort(int port, int baud, int data_bits, const char *parity, int stop_bits);
// The line settings MyModbusDrvInit applies to the flags it read from the
// driver, with their console lines; unsupported values leave theirs alone.
void SetLineFlags(struct termios *tio, int baud, int data_bits, char parity, int stop_bits);

// ---- shared transfer state and transmit path -------------------------------

enum { TXBUFFER_SIZE = 1544, RESPOND_SIZE = 4096 };

extern uint8 txbuffer[TXBUFFER_SIZE];
extern int txsize;
extern uint8 waitAddr;
extern uint8 waitFCode;

void MClearRX();
void MStartTX(int fd);
void MClearTX_Noise(float seconds);
// Number of settle waits (whole 10 ms steps) MClearTX_Noise makes for seconds.
int SettleSteps(float seconds);

// ---- response collectors ---------------------------------------------------

extern uint8 respond_buff[RESPOND_SIZE];
extern int have_respond;

uint8 *GetRespond(int fd, int min_len, int timeout_us);
int GetQuery(int fd, uint8 *buf, int size);
uint8 *GetCyberPowerRespond(int fd, int size, int delay_us);
uint8 *GetADtekRespond(int fd, int size, int delay_us);
void CleanRespond(int fd);

// Every read of a collector or drain goes through this (read(2) by default),
// so that a test can watch or play the line.
extern ssize_t (*SerialRead)(int fd, void *buf, size_t count);
// And every wait for bytes of a collector that collects on arrival (poll(2)).
extern int (*SerialPoll)(struct pollfd *fds, nfds_t nfds, int timeout_ms);
// And every transmission (write(2)).
extern ssize_t (*SerialWrite)(int fd, const void *buf, size_t count);

// The coordinator/native acceptance rule of GetRespond over len gathered
// bytes: offset of the first acceptable frame from addr with code fcode, its
// length in *frame_len, or -1. A frame must lie wholly within the bytes.
int FindFrame(const uint8 *buf, int len, uint8 addr, uint8 fcode, int *frame_len);
// The line GetRespond prints for an accepted frame, or null for none.
const char *FrameLabel(const uint8 *frame);

// Drains stop after this many bytes even if the line never falls silent.
enum { DRAIN_LIMIT = 16 * RESPOND_SIZE };
// Full reads without an acceptable frame that the device-family collectors
// allow before they give up.
enum { MAX_FULL_PASSES = 3 };

// ---- one register exchange -------------------------------------------------
// The request goes out through the shared transfer state and a collector
// gathers its answer; what the families' retry loops are made of.

// A collector of the answer to the request just sent: GetRespond,
// GetCyberPowerRespond, GetADtekRespond.
typedef uint8 *(*Collector)(int fd, int size, int wait_us);

enum ExchangeOutcome { EXCHANGE_OK, EXCHANGE_CRC_ERROR, EXCHANGE_NO_RESPONSE };
// "OK", "CRC Error" (bytes came, no usable answer) or "No Response" (none came).
const char *OutcomeText(ExchangeOutcome outcome);

// How one request is answered.
struct Exchange {
    uint8 addr, fcode;  // what an answer carries (waitAddr, waitFCode)
    Collector collect;
    int size;           // bytes the collector waits for
    int wait_us;        // the collector's budget
    int pause_us;       // slept between sending and collecting
    int data_len;       // byte 2 of a usable answer: exactly this (0: any frame)
    bool at_least;      // byte 2 need only reach data_len
};

// Sets the transfer state (txbuffer, txsize, waitAddr, waitFCode) for the
// frame, whose CRC is in place, and sends it. False (nothing sent) for a
// frame that does not fit txbuffer.
bool SendRequest(int fd, const uint8 *frame, int len, uint8 addr, uint8 fcode);
// Collects the answer to the request sent: OK with the frame in *answer;
// else *answer is what the collector gave (a frame too short for what was
// asked, or null), and have_respond tells the other two outcomes apart.
ExchangeOutcome CollectAnswer(int fd, const Exchange &x, uint8 **answer);
// How many times a request is tried and the waits around each try.
struct Attempts {
    int count;           // tries at most, stopping at the first OK
    int sent_pause_s;    // slept after each send, before x.pause_us (0: none)
    int failed_pause_s;  // slept after each failed try, the last one too (0: none)
};

// What a caller adds to the tries of one request; each step by default
// does nothing (Judge: CollectAnswer).
class ExchangeSteps {
public:
    // Before try k (from 0) is sent: may change the collector's budget or
    // the pause, or the frame (its CRC too) where the steps hold it.
    virtual void Prepare(int k, Exchange &x);
    // Once the pauses after sending are over, just before collecting.
    virtual void Sent(int k);
    // The outcome of what came, the collector's result in *answer.
    virtual ExchangeOutcome Judge(int fd, const Exchange &x, uint8 **answer);
    // Told every outcome; false gives up after this try.
    virtual bool Told(int k, ExchangeOutcome outcome);

protected:
    ~ExchangeSteps() = default;
};

// The one send-and-collect loop: up to a.count tries of the frame, each
// sent afresh through the transfer state (a step between tries may have
// used it), then the pauses and the collector x.collect. The outcome of the
// last try; *answer is the accepted frame when OK. No steps: none added.
ExchangeOutcome ExchangeAttempts(int fd, const uint8 *frame, int len, Exchange &x,
                                 const Attempts &a, ExchangeSteps *steps, uint8 **answer);
// SendRequest, the pause and CollectAnswer: one try.
ExchangeOutcome RegisterExchange(int fd, const uint8 *frame, int len, const Exchange &x,
                                 uint8 **answer);
// Up to attempts exchanges of the frame until one is OK, every outcome
// printed "#### <name> <outcome> ####" and logged "<family> <name>() :
// <outcome>" at log_time. The answer, or null.
uint8 *ExchangeWithRetries(int fd, const uint8 *frame, int len, const Exchange &x, int attempts,
                           const char *family, const char *name, const struct tm *log_time);

// ---- frame codec -----------------------------------------------------------

extern const uint8 CRCtableHi[256];
extern const uint8 CRCtableLo[256];

int CalculateCRC(const uint8 *data, int len);
void MakeReadDataCRC(uint8 *frame, int len);
int CheckCRC(const uint8 *frame, int len);
enum { READ_FRAME_LEN = 8 };
// The request for count registers from address (function 03 or 04) to
// slave, CRC in place: what every register read sends.
void ReadFrame(uint8 *frame, int slave, uint8 function, int address, int count);
void BuildMessage(int slave, uint8 function, int address, int count);
