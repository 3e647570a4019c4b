// Host paths under the sandbox root, the in-process copy and the tool runner.
#include "services/services.h"

#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/resource.h>
#include <vector>

using HostTest = Sandbox;

TEST_F(HostTest, LogicalPathsGainTheRoot)
{
    EXPECT_EQ(std::string(HostPath("/usr/home/ModelList").c_str()), m_root + "/usr/home/ModelList");
    // Relative paths are not fixed paths of the daemon.
    EXPECT_STREQ(HostPath("relative/file").c_str(), "relative/file");
    setenv("DLZ655_ROOT", "", 1);
    EXPECT_STREQ(HostPath("/dev/ttyUSB0").c_str(), "/dev/ttyUSB0");
    setenv("DLZ655_ROOT", m_root.c_str(), 1);

    std::string huge(5000, 'a');
    HostPath tooLong(("/" + huge).c_str());
    EXPECT_FALSE(tooLong.ok());
    EXPECT_STREQ(tooLong.c_str(), "");
    EXPECT_EQ(HostOpen(("/" + huge).c_str(), "r"), nullptr);
}

TEST_F(HostTest, CopyIsJudgedAsAWhole)
{
    std::string data;
    for (int i = 0; i < 30000; ++i)
        data += (char)(i * 7);
    Write("/tmp/src", data);
    EXPECT_EQ(CopyFile("/tmp/src", "/tmp/dst"), 1);
    EXPECT_EQ(Read("/tmp/dst"), data);

    // A plain file where a folder should be makes the copy fail.
    Write("/tmp/test", "not a folder");
    EXPECT_EQ(CopyFile("/tmp/src", "/tmp/test/XML"), 0);
    EXPECT_EQ(CopyFile("/tmp/missing", "/tmp/dst2"), 0);
    EXPECT_FALSE(Exists("/tmp/dst2"));
}

// The files of a folder, hidden ones too, but "." and "..".
static std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(HostTest, AReplacementIsWholeOrNothing)
{
    const std::string old_text = "count=1\nchecksum=0x0024\nmaxid=0\n";
    const std::string big(20000, 'n');  // more than the replacement buffers
    struct Case {
        const char *what;
        bool commit;
        rlim_t limit;  // a storage that fills up after this many bytes; 0 for none
        bool replaced;
    } cases[] = {
        {"committed", true, 0, true},
        {"abandoned, as by a daemon that stops half-way", false, 0, false},
        {"storage full half-way", true, 9000, false},
        {"storage full at the end", true, 19999, false},
    };
    for (const Case &c : cases) {
        for (bool sync : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (sync ? ", synced" : ""));
            Write("/usr/home/list", old_text);
            int committed = -1;
            {
                FileReplacement f("/usr/home/list", sync);
                ASSERT_TRUE(f.ok());
                std::unique_ptr<FileSizeLimit> full;
                if (c.limit > 0)
                    full.reset(new FileSizeLimit(c.limit));
                f.Printf("head=%d\n", 7);
                f.Write(big.data(), big.size());
                if (c.commit)
                    committed = f.Commit();
                if (c.limit > 0) {
                    EXPECT_FALSE(f.ok());
                    EXPECT_EQ(f.Error(), EFBIG);
                }
            }
            if (c.commit) {
                EXPECT_EQ(committed, c.replaced ? 1 : 0);
            }
            EXPECT_EQ(Read("/usr/home/list"), c.replaced ? "head=7\n" + big : old_text);
            // Nothing is left beside it.
            EXPECT_EQ(Names(Host("/usr/home")), std::vector<std::string>{"list"});
        }
    }
}

TEST_F(HostTest, AReplacementOfAHostileTarget)
{
    // A leftover of a replacement cut short, even a FIFO that would block
    // an open for writing, does not stand in the way.
    Write("/tmp/.DeviceList.tmp", "cut sh");
    ASSERT_EQ(mkfifo(Host("/tmp/.MIList.tmp").c_str(), 0644), 0);
    for (const char *name : {"/tmp/DeviceList", "/tmp/MIList"}) {
        SCOPED_TRACE(name);
        FileReplacement f(name, false);
        ASSERT_TRUE(f.ok());
        f.Write("new\n", 4);
        EXPECT_EQ(f.Commit(), 1);
        EXPECT_EQ(Read(name), "new\n");
    }
    EXPECT_EQ(Names(Host("/tmp")), (std::vector<std::string>{"DeviceList", "MIList"}));

    // A folder where the file should be stays a folder; a missing folder
    // gives no file at all.
    MakeDirs("/tmp/DeviceList.d/keep");
    {
        FileReplacement f("/tmp/DeviceList.d", true);
        f.Write("x", 1);
        EXPECT_EQ(f.Commit(), 0);
        EXPECT_EQ(f.Error(), EISDIR);
    }
    EXPECT_TRUE(Exists("/tmp/DeviceList.d/keep"));
    FileReplacement missing("/tmp/none/DeviceList", false);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.Write("x", 1), 0);
    EXPECT_EQ(missing.Commit(), 0);
    EXPECT_EQ(Names(Host("/tmp")),
              (std::vector<std::string>{"DeviceList", "DeviceList.d", "MIList"}));
}

TEST_F(HostTest, ACopyCutShortLeavesTheDestinationAsItWas)
{
    std::string data(30000, 's');
    Write("/tmp/src", data);
    Write("/tmp/dst", "the slot saved before");
    {
        FileSizeLimit full(10000);
        EXPECT_EQ(CopyFile("/tmp/src", "/tmp/dst", true), 0);
    }
    EXPECT_EQ(Read("/tmp/dst"), "the slot saved before");
    EXPECT_EQ(CopyFile("/tmp/src", "/tmp/dst", true), 1);
    EXPECT_EQ(Read("/tmp/dst"), data);
    EXPECT_EQ(Names(Host("/tmp")), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(HostTest, FileHelpers)
{
    EXPECT_EQ(HostFileSize("/tmp/none"), -1);
    Write("/tmp/five", "12345");
    EXPECT_EQ(HostFileSize("/tmp/five"), 5);
    EXPECT_EQ(RemoveFile("/tmp/five"), 1);
    EXPECT_EQ(RemoveFile("/tmp/five"), 1);  // already gone counts as removed
    EXPECT_EQ(HostMkdir("/tmp/d", 0755), 0);
    EXPECT_TRUE(HostExists("/tmp/d"));
    EXPECT_EQ(HostMkdir("/tmp/nope/deeper", 0755), -1);
    EXPECT_FALSE(HostIsFile("/tmp/d"));  // a folder is no file
    Write("/tmp/d/f", "");
    EXPECT_TRUE(HostIsFile("/tmp/d/f"));
    EXPECT_FALSE(HostIsFile("/tmp/d/none"));
}

TEST_F(HostTest, ToolRunnerReadsOutputWithoutAShell)
{
    char out[64];
    // A shell would expand these; the runner passes them on as they are.
    const char *echo[] = {"echo", "$HOME;", "`id`", nullptr};
    EXPECT_EQ(RunTool(echo, out, sizeof out, 5000), 12);
    EXPECT_STREQ(out, "$HOME; `id`\n");

    const char *missing[] = {"dlz655-no-such-tool", nullptr};
    EXPECT_EQ(RunTool(missing, out, sizeof out, 5000), -1);
    EXPECT_STREQ(out, "");

    // Output beyond the buffer is not read.
    const char *seq[] = {"seq", "1", "100000", nullptr};
    EXPECT_EQ(RunTool(seq, out, 8, 5000), 7);
    EXPECT_STREQ(out, "1\n2\n3\n4");
}

// A tool the daemon runs holds none of its files: a port or a log kept
// open by a tool that runs for seconds outlives the daemon's own close.
TEST_F(HostTest, ToolsInheritNoFileTheDaemonOpened)
{
    MakeDirs("/tmp");
    const char *modes[] = {"r", "rb", "w", "wb", "a", "ab", "r+", "a+b"};
    std::vector<FILE *> open_files;
    for (const char *mode : modes) {
        std::string name = std::string("/tmp/held-") + (mode[0] == 'r' ? "r" : mode[0] == 'w' ? "w" : "a") +
                           std::to_string(open_files.size());
        Write(name, "x");
        FILE *f = HostOpen(name.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        open_files.push_back(f);
    }
    FileReplacement replacement("/tmp/held-replacement", false);
    ASSERT_TRUE(replacement.ok());

    char out[4096];
    const char *list[] = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
    ASSERT_GT(RunTool(list, out, sizeof out, 5000), 0);
    EXPECT_EQ(std::string(out).find("held-"), std::string::npos) << out;
    for (FILE *f : open_files)
        fclose(f);

    // A mode too long for the flag to be added is refused, not cut.
    EXPECT_EQ(HostOpen("/tmp/held-r0", "rb+xyzwv"), nullptr);
}

// A download bound: no file the tool writes grows past the limit, however
// much it writes, and the daemon's own limit is as it was.
TEST_F(HostTest, AFileLimitBoundsWhatAToolWrites)
{
    MakeDirs("/tmp");
    struct rlimit before, after;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    std::string file = Host("/tmp/stream");
    const char *flood[] = {"sh", "-c", "trap '' XFSZ; head -c 3000000 /dev/zero > \"$0\"",
                           file.c_str(), nullptr};
    struct Case {
        long limit;
        long size;
    } cases[] = {{4097, 4097}, {1048577, 1048577}, {0, 3000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        char out[16];
        int status = 0;
        EXPECT_EQ(RunTool(flood, out, sizeof out, 10000, &status, c.limit), 0);
        EXPECT_EQ(HostFileSize("/tmp/stream"), c.size);
        EXPECT_EQ(status != 0, c.limit > 0);  // the write refused is the tool's failure
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &after), 0);
        EXPECT_EQ(after.rlim_cur, before.rlim_cur);
        EXPECT_EQ(after.rlim_max, before.rlim_max);
    }
}

TEST_F(HostTest, AHangingToolIsEnded)
{
    char out[16];
    // Never ends by itself: the runner must end it for this test to return.
    const char *hang[] = {"sleep", "infinity", nullptr};
    EXPECT_EQ(RunTool(hang, out, sizeof out, 300), 0);
}

// Where posix_spawn cannot see a failed exec (POSIX allows it; glibc under
// qemu-user), the child exits 127: that is a tool that could not start.
TEST_F(HostTest, AChildExitingWith127AndNoOutputWasNotStarted)
{
    struct Case {
        const char *script;
        int result;
        const char *out;
    } cases[] = {
        {"#!/bin/sh\nexit 127\n", -1, ""},
        {"#!/bin/sh\necho half; exit 127\n", 5, "half\n"},
        {"#!/bin/sh\necho 'uci: Entry not found' >&2; exit 1\n", 0, ""},
    };
    MakeDirs("/bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Write("/bin/tool", c.script);
        chmod(Host("/bin/tool").c_str(), 0755);
        char out[32];
        const char *argv[] = {"/bin/tool", nullptr};
        EXPECT_EQ(RunTool(argv, out, sizeof out, 5000), c.result);
        EXPECT_STREQ(out, c.out);
    }
}

TEST_F(HostTest, ToolGivenByPathRunsBelowTheRoot)
{
    MakeDirs("/etc/init.d");
    Write("/etc/init.d/tool", "#!/bin/sh\necho ran \"$1\"\n");
    chmod(Host("/etc/init.d/tool").c_str(), 0755);
    char out[32];
    const char *argv[] = {"/etc/init.d/tool", "restart", nullptr};
    EXPECT_EQ(RunTool(argv, out, sizeof out, 5000), 12);
    EXPECT_STREQ(out, "ran restart\n");
}
