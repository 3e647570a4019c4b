// Host access: logical paths under the sandbox root, file helpers done
// in-process, and outside tools run with an argument vector (no shell).
#include "services/services.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

HostPath::HostPath(const char *logical) : m_ok(false)
{
    m_path[0] = '\0';
    if (logical == nullptr)
        return;
    const char *root = getenv("DLZ655_ROOT");
    if (root == nullptr)
        root = "";
    // A relative path is not a fixed path of the daemon: leave it alone.
    if (logical[0] != '/')
        root = "";
    int n = snprintf(m_path, sizeof m_path, "%s%s", root, logical);
    if (n < 0 || n >= (int)sizeof m_path) {
        m_path[0] = '\0';
        return;
    }
    m_ok = true;
}

FILE *HostOpen(const char *logical, const char *mode)
{
    HostPath p(logical);
    char with_cloexec[8];
    // "e": close-on-exec, so that no tool the daemon runs keeps the file.
    if (!p.ok() || snprintf(with_cloexec, sizeof with_cloexec, "%se", mode) >= (int)sizeof with_cloexec)
        return nullptr;
    return fopen(p.c_str(), with_cloexec);
}

bool HostExists(const char *logical)
{
    HostPath p(logical);
    struct stat st;
    return p.ok() && stat(p.c_str(), &st) == 0;
}

int HostMkdir(const char *logical, mode_t mode)
{
    HostPath p(logical);
    if (!p.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkdir(p.c_str(), mode);
}

long HostFileSize(const char *logical)
{
    HostPath p(logical);
    struct stat st;
    if (!p.ok() || stat(p.c_str(), &st) != 0)
        return -1;
    return (long)st.st_size;
}

int HostUnlink(const char *logical)
{
    HostPath p(logical);
    if (!p.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return unlink(p.c_str());
}

bool HostIsFile(const char *logical)
{
    HostPath p(logical);
    struct stat st;
    return p.ok() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- files replaced whole or not at all ------------------------------------

// All of len bytes to fd: 0 and errno on failure (a write that makes no
// progress is a full storage).
static int WriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return 0;
        }
        data += n;
        len -= (size_t)n;
    }
    return 1;
}

FileReplacement::FileReplacement(const char *logical, bool sync)
    : m_target(logical), m_fd(-1), m_error(0), m_sync(sync), m_used(0)
{
    m_temp[0] = '\0';
    if (!m_target.ok()) {
        m_error = ENAMETOOLONG;
        return;
    }
    // ".NAME.tmp" beside the target: the same file system, so the rename
    // is atomic, and a name that readers looking for NAME or NAME_* skip.
    const char *path = m_target.c_str();
    const char *slash = strrchr(path, '/');
    int dir_len = slash != nullptr ? (int)(slash - path) + 1 : 0;
    int n = snprintf(m_temp, sizeof m_temp, "%.*s.%s.tmp", dir_len, path, path + dir_len);
    if (n < 0 || n >= (int)sizeof m_temp || path[dir_len] == '\0') {
        m_temp[0] = '\0';
        m_error = ENAMETOOLONG;
        return;
    }
    // A leftover of a replacement that was cut short (the daemon killed,
    // the power lost) is never a file anyone reads: start afresh.
    unlink(m_temp);
    m_fd = open(m_temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        m_error = errno;
}

FileReplacement::~FileReplacement()
{
    Abandon();
}

void FileReplacement::Fail()
{
    if (m_error == 0)
        m_error = errno != 0 ? errno : EIO;
    Abandon();
}

void FileReplacement::Abandon()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        unlink(m_temp);
    }
}

int FileReplacement::Flush()
{
    if (m_used > 0 && !WriteAll(m_fd, m_buf, m_used)) {
        Fail();
        return 0;
    }
    m_used = 0;
    return 1;
}

int FileReplacement::Write(const void *data, size_t len)
{
    if (!ok())
        return 0;
    const char *p = static_cast<const char *>(data);
    if (m_used + len > sizeof m_buf) {
        if (!Flush())
            return 0;
        if (len > sizeof m_buf) {
            if (!WriteAll(m_fd, p, len)) {
                Fail();
                return 0;
            }
            return 1;
        }
    }
    memcpy(m_buf + m_used, p, len);
    m_used += len;
    return 1;
}

int FileReplacement::Printf(const char *format, ...)
{
    if (!ok())
        return 0;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof text) {
        errno = EOVERFLOW;  // never a cut line
        Fail();
        return 0;
    }
    return Write(text, (size_t)n);
}

int FileReplacement::Commit()
{
    if (!ok() || !Flush())
        return 0;
    if (m_sync && fsync(m_fd) != 0) {
        Fail();
        return 0;
    }
    int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0 || rename(m_temp, m_target.c_str()) != 0) {
        if (m_error == 0)
            m_error = errno;
        unlink(m_temp);
        return 0;
    }
    if (m_sync) {
        // The rename itself reaches the storage with its folder. The file
        // is in place either way; a folder that cannot be synced is no
        // reason to call it lost.
        char dir[sizeof m_temp];
        const char *slash = strrchr(m_target.c_str(), '/');
        int len = slash != nullptr ? (int)(slash - m_target.c_str()) : 0;
        snprintf(dir, sizeof dir, "%.*s", len, len > 0 ? m_target.c_str() : "/");
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return 1;
}

int CopyFile(const char *from, const char *to, bool sync)
{
    HostPath src(from);
    if (!src.ok()) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 0;
    int error = 0;
    {
        FileReplacement out(to, sync);
        char buf[8192];
        while (out.ok()) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n == 0) {
                out.Commit();
                break;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            out.Write(buf, (size_t)n);
        }
        if (error == 0)
            error = out.Error();
        // Not committed, the replacement is abandoned here: the
        // destination stays as it was.
    }
    close(in);
    errno = error;
    return error == 0 ? 1 : 0;
}

void RemoveCutReplacements(const char *logical)
{
    HostPath target(logical);
    const char *slash = target.ok() ? strrchr(target.c_str(), '/') : nullptr;
    if (slash == nullptr)
        return;
    char dir[sizeof(HostPath)];
    snprintf(dir, sizeof dir, "%.*s", (int)(slash - target.c_str()), target.c_str());
    DIR *d = opendir(dir[0] != '\0' ? dir : "/");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // ".X.tmp" at the shortest; a folder of such a name stays.
        if (n >= 6 && e->d_name[0] == '.' && strcmp(e->d_name + n - 4, ".tmp") == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

int RemoveFile(const char *logical)
{
    if (HostUnlink(logical) == 0 || errno == ENOENT)
        return 1;
    return 0;
}

void SyncAll()
{
    sync();
}

static long ElapsedMs(long long start_us)
{
    return (long)((RealMonotonicUs() - start_us) / 1000);
}

// argv[0] looked up on PATH, or a logical path when it holds a '/'.
static int SpawnAs(const char *const argv[], const posix_spawn_file_actions_t *actions, pid_t *pid)
{
    char *const *args = const_cast<char *const *>(argv);
    if (strchr(argv[0], '/') == nullptr)
        return posix_spawnp(pid, argv[0], actions, nullptr, args, environ);
    HostPath prog(argv[0]);
    return prog.ok() ? posix_spawn(pid, prog.c_str(), actions, nullptr, args, environ) : ENAMETOOLONG;
}

// With file_limit > 0 no file the child writes grows past that many bytes
// (RLIMIT_FSIZE, which the kernel holds to whatever the tool does; the
// daemon ignores SIGXFSZ, so such a write just fails). The limit is the
// daemon's own only for the spawn itself: the child takes it at its start.
static int Spawn(const char *const argv[], const posix_spawn_file_actions_t *actions, pid_t *pid,
                 long file_limit = 0)
{
    if (file_limit <= 0)
        return SpawnAs(argv, actions, pid);
    struct rlimit own, cap;
    if (getrlimit(RLIMIT_FSIZE, &own) != 0)
        return errno;
    cap = own;  // a soft limit never above the hard one (RLIM_INFINITY is the largest)
    if ((rlim_t)file_limit < own.rlim_cur)
        cap.rlim_cur = (rlim_t)file_limit;
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
        return errno;  // never a download without its bound
    int rc = SpawnAs(argv, actions, pid);
    setrlimit(RLIMIT_FSIZE, &own);
    return rc;
}

// A descriptor that becomes readable when the child pid ends (Linux 5.3
// and later), or -1.
static int ProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);  // close-on-exec already
    if (fd >= 0)
        return (int)fd;
#else
    (void)pid;
#endif
    return -1;
}

int RunTool(const char *const argv[], char *out, int outsize, int timeout_ms, int *exit_status,
            long file_limit)
{
    if (exit_status != nullptr)
        *exit_status = -1;
    if (out != nullptr && outsize > 0)
        out[0] = '\0';
    if (argv == nullptr || argv[0] == nullptr)
        return -1;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    pid_t pid = -1;
    int rc = Spawn(argv, &actions, &pid, file_limit);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }

    // Read until end of file, a full buffer or the time limit; a tool that
    // still writes after that gets SIGPIPE, one that hangs is killed.
    int got = 0;
    int room = (out != nullptr && outsize > 0) ? outsize - 1 : 0;
    long long start = RealMonotonicUs();
    bool timed_out = false;
    char sink[256];
    for (;;) {
        long left = timeout_ms - ElapsedMs(start);
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int pr = poll(&pfd, 1, (int)left);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            timed_out = pr == 0;
            break;
        }
        ssize_t n = got < room ? read(fds[0], out + got, (size_t)(room - got))
                               : read(fds[0], sink, sizeof sink);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (got < room)
            got += (int)n;
        else
            break;  // buffer full: the rest is not wanted
    }
    if (out != nullptr && outsize > 0)
        out[got] = '\0';
    close(fds[0]);
    // The tool is done with its output; give it what is left of the time
    // limit to exit, then end it, so a hanging tool never stalls a slot.
    int status;
    int exited = timed_out ? -1 : ProcessDescriptor(pid);
    while (!timed_out) {
        if (exited >= 0) {
            // Readable once the child has ended: no polling sleep.
            long left = timeout_ms - ElapsedMs(start);
            struct pollfd pfd = {exited, POLLIN, 0};
            if (left > 0 && poll(&pfd, 1, (int)left) < 0 && errno == EINTR)
                continue;
        }
        pid_t w = waitpid(pid, &status, WNOHANG);
        // POSIX lets posix_spawn succeed and the child exit 127 when the
        // exec fails (glibc does so under qemu-user): a tool not started.
        if (w == pid && got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return -1;
        if (w == pid && exit_status != nullptr && WIFEXITED(status))
            *exit_status = WEXITSTATUS(status);
        if (w == pid || (w < 0 && errno != EINTR)) {
            if (exited >= 0)
                close(exited);
            return got;
        }
        if (ElapsedMs(start) >= timeout_ms)
            break;
        if (exited < 0)
            RealSleepUs(2000);  // a kernel without process descriptors
    }
    if (exited >= 0)
        close(exited);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got;
}

pid_t StartTool(const char *const argv[])
{
    if (argv == nullptr || argv[0] == nullptr)
        return -1;
    pid_t pid = -1;
    return Spawn(argv, nullptr, &pid) == 0 ? pid : -1;
}

bool ToolRunning(pid_t pid)
{
    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return w == 0;
}

void EndTool(pid_t pid)
{
    int exited = ProcessDescriptor(pid);
    kill(pid, SIGTERM);
    if (exited >= 0) {
        // A second to end; its descriptor turns readable when it has.
        struct pollfd pfd = {exited, POLLIN, 0};
        while (poll(&pfd, 1, 1000) < 0 && errno == EINTR) {
        }
        close(exited);
    } else {
        for (int i = 0; i < 50 && ToolRunning(pid); ++i)
            RealSleepUs(20000);
    }
    if (ToolRunning(pid)) {
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}
