// The part of Init that the two Modbus families share: one object of
// either family serves the records of every port, so its line (port number
// and descriptor) is set again before each record's poll.
#pragma once

#include "services/services.h"

#include <ctime>

// Init's steps before the family's paths: the line set to port, the MAC
// address and the configuration read, the port opened (open) or fd taken,
// and when timezone is set the zone looked up (pending is the family's flag)
// and a second's wait. The result is Init's: the descriptor opened, -1 when
// the port would not open, 0 when fd was taken.
int StartModbusLine(DLConfig &cfg, int &line_fd, bool &pending, int port, bool open,
                    bool timezone, int fd);
// The line of the record about to be polled.
void UseModbusLine(DLConfig &cfg, int &line_fd, int port, int fd);
// The local time now into now, with GetLocalTime's console lines.
struct tm *TakeLocalTime(struct tm &now);
