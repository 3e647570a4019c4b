// Process entry of the data-logging daemon.
#include "supervisor/roster.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Line-buffered, so the service log shows progress as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = ParseOptions(argc, argv);
    if (status >= 0)
        return status;
    RunScheduler();
}
