// Process entry of the data-logging daemon.
#include "supervisor/roster.h"

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    // Line-buffered, so the service log shows progress as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A write past a file-size limit then fails with EFBIG, which every
    // write reports and falls back from, instead of ending the daemon.
    signal(SIGXFSZ, SIG_IGN);
    int status = ParseOptions(argc, argv);
    if (status >= 0)
        return status;
    RunScheduler();
}
