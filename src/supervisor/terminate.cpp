// The end of a process that std::terminate stops, for builds on LLVM's C++
// runtime: its own handler names the exception's type with the runtime's
// demangler, about 90 KB of the gateway's binary. These are the
// runtime's handler variables; defined here, its default handlers are never
// linked. Nothing in the daemon throws; an allocation that fails ends it.
#include <cstdlib>
#include <exception>
#include <new>
#include <unistd.h>

namespace {

[[noreturn]] void Terminate()
{
    static const char line[] = "dlz655.exe: terminated\n";
    ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
    (void)n;   // nothing more to do if even that fails
    std::abort();
}

}  // namespace

extern "C" {
std::terminate_handler __cxa_terminate_handler = Terminate;
std::terminate_handler __cxa_unexpected_handler = Terminate;
std::new_handler __cxa_new_handler = nullptr;
}
