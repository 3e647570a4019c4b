// Serial link: port set-up, the shared transfer state with its transmit
// path, the response collectors and the Modbus-RTU frame codec.
#pragma once

#include "services/services.h"

// ---- port set-up -----------------------------------------------------------

extern const char *const szPort[4];  // port number - 1 -> device path

// Descriptor (>= 0), or -1 open failed, -2 tcgetattr failed, -3 tcsetattr failed.
int MyModbusDrvInit(const char *path, int baud, int data_bits, char parity, int stop_bits);
// 'O' for a text containing "Odd", else 'E' for one containing "Even", else 'N'.
char ParityLetter(const char *text);

// ---- shared transfer state and transmit path -------------------------------

enum { TXBUFFER_SIZE = 1544, RESPOND_SIZE = 4096 };

extern uint8 txbuffer[TXBUFFER_SIZE];
extern int txsize;
extern uint8 waitAddr;
extern uint8 waitFCode;

void MClearRX();
void MStartTX(int fd);
void MClearTX_Noise(float seconds);

// ---- response collectors ---------------------------------------------------

extern uint8 respond_buff[RESPOND_SIZE];
extern int have_respond;

uint8 *GetRespond(int fd, int min_len, int timeout_us);
int GetQuery(int fd, uint8 *buf, int size);
uint8 *GetCyberPowerRespond(int fd, int size, int delay_us);
uint8 *GetADtekRespond(int fd, int size, int delay_us);
void CleanRespond(int fd);

// ---- frame codec -----------------------------------------------------------

extern const uint8 CRCtableHi[256];
extern const uint8 CRCtableLo[256];

int CalculateCRC(const uint8 *data, int len);
void MakeReadDataCRC(uint8 *frame, int len);
int CheckCRC(const uint8 *frame, int len);
void BuildMessage(int slave, uint8 function, int address, int count);
