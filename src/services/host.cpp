// Host access: logical paths under the sandbox root, file helpers done
// in-process, and outside tools run with an argument vector (no shell).
#include "services/services.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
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
    if (!p.ok())
        return nullptr;
    return fopen(p.c_str(), mode);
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

int CopyFile(const char *from, const char *to)
{
    HostPath src(from), dst(to);
    if (!src.ok() || !dst.ok())
        return 0;
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 0;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return 0;
    }
    char buf[8192];
    int ok = 1;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = 0;
            break;
        }
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = 0;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    close(in);
    if (close(out) != 0)
        ok = 0;
    return ok;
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

static long ElapsedMs(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

int RunTool(const char *const argv[], char *out, int outsize, int timeout_ms)
{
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
    int rc;
    if (strchr(argv[0], '/') != nullptr) {
        HostPath prog(argv[0]);
        rc = prog.ok() ? posix_spawn(&pid, prog.c_str(), &actions, nullptr,
                                     const_cast<char *const *>(argv), environ)
                       : ENAMETOOLONG;
    } else {
        rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv),
                          environ);
    }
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
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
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
    while (!timed_out) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        // POSIX lets posix_spawn succeed and the child exit 127 when the
        // exec fails (glibc does so under qemu-user): a tool not started.
        if (w == pid && got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return -1;
        if (w == pid || (w < 0 && errno != EINTR))
            return got;
        if (ElapsedMs(start) >= timeout_ms)
            break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got;
}
