// Host paths under the sandbox root, the in-process copy and the tool runner.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>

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
