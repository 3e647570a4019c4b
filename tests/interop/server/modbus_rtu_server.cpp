// A Modbus-RTU slave played by libmodbus, for end-to-end scenarios that
// want a stack this project did not write on the far end of a line:
//
//   modbus_rtu_server DEVICE SLAVE [input|holding START=V,V,...]...
//
// It serves the registers given (decimal or 0x.. numbers; registers between
// the ones given read as 0) at 9600 8N1, prints "ready" once the line is
// open, and answers until it is signalled.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

typedef std::map<int, int> Registers;

bool Number(const std::string &text, long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = strtol(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && errno == 0;
}

// "START=V,V,..." into regs.
bool Parse(const char *block, Registers &regs)
{
    std::string s = block;
    size_t eq = s.find('=');
    long start;
    if (eq == std::string::npos || !Number(s.substr(0, eq), &start) || start < 0)
        return false;
    size_t at = eq + 1;
    for (long reg = start; at <= s.size(); ++reg) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos)
            comma = s.size();
        long v;
        if (reg > 0xFFFF || !Number(s.substr(at, comma - at), &v) || v < 0 || v > 0xFFFF)
            return false;
        regs[(int)reg] = (int)v;
        at = comma + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (argc - 3) % 2 != 0) {
        fprintf(stderr, "usage: %s DEVICE SLAVE [input|holding START=V,V,...]...\n", argv[0]);
        return 2;
    }
    long slave;
    if (!Number(argv[2], &slave) || slave < 1 || slave > 247) {
        fprintf(stderr, "bad slave address %s\n", argv[2]);
        return 2;
    }
    Registers input, holding;
    for (int i = 3; i < argc; i += 2) {
        Registers *regs = strcmp(argv[i], "input") == 0     ? &input
                          : strcmp(argv[i], "holding") == 0 ? &holding
                                                            : nullptr;
        if (regs == nullptr || !Parse(argv[i + 1], *regs)) {
            fprintf(stderr, "bad register set %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    auto span = [](const Registers &r, int *start) {
        *start = r.empty() ? 0 : r.begin()->first;
        return r.empty() ? 0 : r.rbegin()->first - r.begin()->first + 1;
    };
    int hold_start, in_start;
    int hold_count = span(holding, &hold_start), in_count = span(input, &in_start);

    modbus_t *ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, (int)slave) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
        return 3;
    }
    modbus_mapping_t *map =
        modbus_mapping_new_start_address(0, 0, 0, 0, hold_start, hold_count, in_start, in_count);
    if (map == nullptr)
        return 3;
    for (const auto &r : holding)
        map->tab_registers[r.first - hold_start] = (uint16_t)r.second;
    for (const auto &r : input)
        map->tab_input_registers[r.first - in_start] = (uint16_t)r.second;

    printf("ready\n");
    fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int n = modbus_receive(ctx, query);
        if (n > 0)
            modbus_reply(ctx, query, n, map);
        else if (n == -1 && errno != EMBBADCRC && errno != EMBBADDATA && errno != ETIMEDOUT &&
                 errno != EINTR && errno != EMBBADSLAVE)
            break;  // the line is gone
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
