// The daemon's own terminate handler, where the build links it in place of
// the C++ runtime's: it must be the one std::terminate calls, print its
// line and end the process with SIGABRT (procd then starts it again).
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <sys/resource.h>

#ifdef DLZ655_OWN_TERMINATE

namespace {

void Throw()
{
    throw 17;
}

// An exception that meets noexcept ends the process.
void ThrowThroughNoexcept() noexcept
{
    void (*volatile thrower)() = Throw;
    thrower();
}

void NoCore()
{
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

TEST(OwnTerminateDeathTest, PrintsOneLineAndAborts)
{
    struct Case {
        const char *label;
        void (*end)();
    } cases[] = {
        {"std::terminate", [] { std::terminate(); }},
        {"a throw through noexcept", ThrowThroughNoexcept},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // No core file of the child (qemu-user writes one, too, and says so
        // after the daemon's line).
        EXPECT_EXIT((NoCore(), c.end()), testing::KilledBySignal(SIGABRT),
                    "^dlz655.exe: terminated\n");
    }
}

#endif
