// The own INI reader beside iniparser over any file: the dumps and every
// look-up must agree.
#include "fuzz_support.h"

#include "inicompare.h"
#include "services/services.h"

static const char INI[] = "/usr/home/Z655.ini";

void FuzzOne(const uint8_t *data, size_t size)
{
    WriteSandboxFile(INI, data, size);
    HostPath path(INI);
    FUZZ_CHECK(path.ok());
    static std::string diff;
    diff = CompareIniReaders(path.c_str());
    if (!diff.empty()) {
        fprintf(stderr, "%s\n", diff.c_str());
        FuzzFail("the readers differ");
    }
}
