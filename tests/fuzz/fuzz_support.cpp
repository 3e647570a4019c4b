// Support of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include "seriallink/seriallink.h"
#include "services/services.h"
#include "virtual_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// True on the thread running a target, while it runs: only the target's
// own tools are kept from starting.
static thread_local bool t_in_target = false;

template <typename F> static F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Outside tools (uci for the settle delay) are not started from a target:
// the tool is "missing", which the readers handle.
typedef int (*SpawnFn)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);

extern "C" int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                           const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    if (t_in_target)
        return ENOENT;
    static auto real = Next<SpawnFn>("posix_spawn");
    return real(pid, path, fa, attr, argv, envp);
}

extern "C" int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                            const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    if (t_in_target)
        return ENOENT;
    static auto real = Next<SpawnFn>("posix_spawnp");
    return real(pid, file, fa, attr, argv, envp);
}

// A flush of the whole host's storage tells nothing about a target, whose
// files are in a sandbox in memory, and costs more than an input's work.
extern "C" void sync()
{
    if (t_in_target)
        return;
    static auto real = Next<void (*)()>("sync");
    real();
}

// ---- large arrays ----------------------------------------------------------

// ASan maps every block above its largest size class afresh and unmaps it
// when it is freed: the record buffers of a native family object (one
// object an input) cost more page faults than a target's work. Arrays that
// large are kept for the next one of the same size instead, poisoned while
// kept, so a use after the delete is still reported.
enum { KEPT_FROM = 128 * 1024, KEPT_MAX = 16, MALLOC_FILL = 4096 };
static void *s_kept[KEPT_MAX];
static int s_kept_n = 0;

static void *NewArray(size_t size)
{
    if (size >= KEPT_FROM) {
        for (int k = 0; k < s_kept_n; ++k) {
            if (__sanitizer_get_allocated_size(s_kept[k]) != size)
                continue;
            void *p = s_kept[k];
            s_kept[k] = s_kept[--s_kept_n];
            ASAN_UNPOISON_MEMORY_REGION(p, size);
            // As ASan fills a block it hands out: its first max_malloc_fill_size
            // (4 KB by default) bytes with malloc_fill_byte.
            memset(p, 0xBE, size < MALLOC_FILL ? size : MALLOC_FILL);
            return p;
        }
    }
    return malloc(size == 0 ? 1 : size);
}

static void DeleteArray(void *p)
{
    if (p == nullptr)
        return;
    size_t size = __sanitizer_get_allocated_size(p);
    if (size >= KEPT_FROM && s_kept_n < KEPT_MAX) {
        ASAN_POISON_MEMORY_REGION(p, size);
        s_kept[s_kept_n++] = p;
        return;
    }
    free(p);
}

void *operator new[](size_t size)
{
    void *p = NewArray(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return NewArray(size);
}

void operator delete[](void *p) noexcept
{
    DeleteArray(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    DeleteArray(p);
}

void operator delete[](void *p, size_t) noexcept
{
    DeleteArray(p);
}

// ---- input -----------------------------------------------------------------

uint8_t FuzzInput::Byte()
{
    if (m_n == 0)
        return 0;
    --m_n;
    return *m_p++;
}

int FuzzInput::Word()
{
    int hi = Byte();
    return (hi << 8) | Byte();
}

// ---- the line --------------------------------------------------------------

static const uint8_t *s_line = nullptr;
static size_t s_left = 0;
static long s_reads = 0;

static ssize_t LineRead(int, void *buf, size_t count)
{
    ++s_reads;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    if (b >= respond_buff && b <= respond_buff + RESPOND_SIZE &&
        count > (size_t)(respond_buff + RESPOND_SIZE - b))
        FuzzFail("a read offered room past the end of respond_buff");
    if (s_left == 0) {
        errno = EAGAIN;
        return -1;
    }
    uint8_t ctl = *s_line++;
    --s_left;
    if (ctl >= 0xF0) {
        errno = ctl == 0xFE ? EIO : ctl == 0xFF ? EINTR : EAGAIN;
        return -1;
    }
    size_t n = ctl;
    if (n > count)
        n = count;
    if (n > s_left)
        n = s_left;
    memcpy(buf, s_line, n);
    s_line += n;
    s_left -= n;
    return (ssize_t)n;
}

static int s_null_port = -1;
static int s_hung_port = -1;

// The null port takes every write, as /dev/null would, without a system
// call; a frame sent from past its buffer is still caught, as the write
// interceptor would catch it. Any other descriptor is written.
static ssize_t LineWrite(int fd, const void *buf, size_t count)
{
    if (fd != s_null_port)
        return write(fd, buf, count);
    if (count > 0 && __asan_region_is_poisoned(const_cast<void *>(buf), count) != nullptr)
        FuzzFail("a transmission from past its buffer");
    return (ssize_t)count;
}

void PlayLine(const uint8_t *data, size_t size)
{
    s_line = data;
    s_left = data != nullptr ? size : 0;
    s_reads = 0;
    SerialRead = LineRead;
}

long LineReads()
{
    return s_reads;
}

// ---- sandbox ---------------------------------------------------------------

static std::string s_root;

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

static void RemoveRoot()
{
    if (!s_root.empty())
        nftw(s_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

static void MakeParents(const std::string &path)
{
    for (size_t at = s_root.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
}

void WriteSandboxFile(const char *logical, const uint8_t *data, size_t size)
{
    std::string path = s_root + logical;
    // A failure here is the host's (a full disk), not the reader's; it
    // still ends the run, since the reader would not see the input.
    static char why[256];
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr && errno == ENOENT) {
        MakeParents(path);  // once: the folders stay from input to input
        f = fopen(path.c_str(), "wb");
    }
    bool ok = f != nullptr && (size == 0 || fwrite(data, 1, size, f) == size);
    if (f != nullptr && fclose(f) != 0)
        ok = false;
    if (!ok) {
        snprintf(why, sizeof why, "writing %s in the sandbox: %s", logical, strerror(errno));
        FuzzFail(why);
    }
}

int NullPort()
{
    return s_null_port;
}

int HungPort()
{
    return s_hung_port;
}

void FuzzFail(const char *what)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// ---- libFuzzer entry points ------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/dlz655-fuzz-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        FuzzFail("cannot make the sandbox root");
    s_root = tmpl;
    atexit(RemoveRoot);
    setenv("DLZ655_ROOT", s_root.c_str(), 1);
    for (const char *d : {"/usr", "/usr/home", "/tmp", "/dev", "/etc", "/etc/config"})
        mkdir((s_root + d).c_str(), 0755);
    s_null_port = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (s_null_port < 0)
        FuzzFail("cannot open /dev/null");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        FuzzFail("cannot make a pipe");
    close(ends[1]);
    s_hung_port = ends[0];
    // The daemon's console lines cost more than the work; keep them only
    // when asked, e.g. to read what a crashing input did.
    if (getenv("DLZ655_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr)
        FuzzFail("cannot silence standard output");
    return 0;
}

// Every input starts at the same time and its sleeps cost nothing: what
// an input does never depends on when it ran.
static const time_t FUZZ_START = 1709633697;  // 2024-03-05 10:14:57 UTC

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VirtualClock::Install(FUZZ_START);
    t_in_target = true;
    SerialWrite = LineWrite;
    FuzzOne(data, size);
    CloseLog();
    SerialRead = read;
    SerialWrite = write;
    t_in_target = false;
    return 0;
}
