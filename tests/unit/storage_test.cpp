// Storage root choice, status bits, the dated tree and its fallback twin.
#include "output/output.h"
#include "native/cz655.h"

#include "sandbox.h"
#include "seriallink_testutil.h"

#include <cstring>

namespace {

// Struct tm counts years from 1900 and months from 0, so Day(2024, 3, 5) stores 124 and 2. The
// whole struct is zeroed first because the fields not set here would otherwise hold indeterminate
// values.
struct tm Day(int year, int mon, int mday)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = 10;
    t.tm_min = 15;
    return t;
}

// Holds one StoragePaths for the whole test, so flags and paths left by one Run are what the next
// Run starts from.
class Storage : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        // Status bits start at 0 and paths empty; a test that wants other bits has to set them
        // after SetUp.
        memset(&m_paths, 0, sizeof m_paths);
    }
    // Checks that SetPath returns 1 and hands back what it printed. EXPECT is needed here: an
    // ASSERT returns without a value, which does not compile in a function that returns a string.
    std::string Run(const StorageRoots &roots, const struct tm &t)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetPath(m_paths, roots, &t), 1);
        return testing::internal::GetCapturedStdout();
    }
    // The stick takes two things, its device file and the mount folder, while the card counts as
    // present by its folder alone.
    void Storages(bool usb, bool sd)
    {
        if (usb) {
            Write("/dev/sda1", "");
            MakeDirs("/mnt");
        }
        if (sd)
            MakeDirs("/tmp/sdcard");
    }
    StoragePaths m_paths;
};

}  // namespace

TEST_F(Storage, RootAndStatusBitsByWhatIsPresent)
{
    // With these roots the dated ENV folder is expected in the fallback tree as well; the
    // NATIVE_ROOTS rows expect it to be absent there.
    const StorageRoots WITH_ENV = {"/dev/sda1", "/mnt", true, nullptr};
    // Flags are compared as whole words, so a changed foreign bit fails the row. For example 0xF
    // with only a stick becomes 0xE: the no-USB bit is cleared and the three others survive.
    struct Case {
        bool usb, sd;
        const StorageRoots *roots;
        uint32_t before, after;
        const char *root;
        bool fallback, fallback_env;
    } cases[] = {
        // Both: the stick wins; the no-SD bit keeps its value either way.
        {true, true, &NATIVE_ROOTS, 0, 0, "/mnt", true, false},
        {true, true, &NATIVE_ROOTS, SYS_NO_USB | SYS_NO_SD, SYS_NO_SD, "/mnt", true, false},
        // A stick inserted after a time without storage; copy-fail bits untouched.
        {true, false, &NATIVE_ROOTS, 0xF, 0xE, "/mnt", true, false},
        {false, true, &NATIVE_ROOTS, SYS_NO_USB | SYS_NO_SD, SYS_NO_USB, "/tmp/sdcard", true, false},
        {false, false, &NATIVE_ROOTS, 0, SYS_NO_USB | SYS_NO_SD, "/tmp/test", false, false},
        {false, false, &NATIVE_ROOTS, SYS_SAVE_USB_FAIL, 0x7, "/tmp/test", false, false},
        {true, false, &WITH_ENV, 0, 0, "/mnt", true, true},
    };
    for (const Case &c : cases) {
        std::string label = std::string(c.root) + " before " + std::to_string(c.before);
        SCOPED_TRACE(label);
        // Restarting the fixture by hand keeps folders made for one row from satisfying the Exists
        // checks of the next. The calls stay paired with the ones the framework makes around the
        // test.
        TearDown();
        SetUp();
        Storages(c.usb, c.sd);
        // Has to follow SetUp, which zeroes m_paths.
        m_paths.m_sys_flags = c.before;
        Run(*c.roots, Day(2024, 3, 5));

        EXPECT_EQ(m_paths.m_sys_flags, c.after);
        // A std::string makes EXPECT_EQ compare text; two char pointers would be compared by
        // address.
        std::string root = c.root;
        EXPECT_EQ(m_paths.m_root_path, root);
        EXPECT_EQ(m_paths.m_xml_path, root + "/XML");
        EXPECT_EQ(m_paths.m_log_path, root + "/XML/LOG/20240305");
        EXPECT_EQ(m_paths.m_errlog_path, root + "/XML/ERRLOG/20240305");
        EXPECT_EQ(m_paths.m_env_path, root + "/XML/ENV/20240305");
        EXPECT_EQ(m_paths.m_bms_path, root + "/BMS/20240305");
        EXPECT_EQ(m_paths.m_syslog_path, root + "/SYSLOG");
        for (const char *p : {m_paths.m_log_path, m_paths.m_errlog_path, m_paths.m_env_path,
                              m_paths.m_bms_path, m_paths.m_syslog_path})
            EXPECT_TRUE(Exists(p)) << p;
        if (root != "/tmp/test") {
            for (const char *p : {"/tmp/test/XML/LOG/20240305", "/tmp/test/XML/ERRLOG/20240305",
                                  "/tmp/test/BMS/20240305", "/tmp/test/SYSLOG"})
                EXPECT_EQ(Exists(p), c.fallback) << p;
            // ENV has its own expectation because a root on the stick gets it in the twin tree
            // only with WITH_ENV.
            EXPECT_EQ(Exists("/tmp/test/XML/ENV/20240305"), c.fallback_env);
        }
    }
}

TEST_F(Storage, FoldersAreMadeOnceInOrderAndSaidSo)
{
    // /tmp/test itself is missing after a boot.
    std::string out = Run(NATIVE_ROOTS, Day(2024, 3, 5));
    std::string expect;
    // Parents come before their children, since each folder is made by a single mkdir. Comparing
    // the whole output fixes the order and rules out extra lines.
    for (const char *p : {"/tmp/test", "/tmp/test/XML", "/tmp/test/XML/LOG", "/tmp/test/XML/LOG/20240305",
                          "/tmp/test/XML/ERRLOG", "/tmp/test/XML/ERRLOG/20240305",
                          "/tmp/test/XML/ENV", "/tmp/test/XML/ENV/20240305", "/tmp/test/BMS",
                          "/tmp/test/BMS/20240305", "/tmp/test/SYSLOG"})
        expect += std::string(p) + " not exist, run mkdir!\nmkdir " + p + " OK\n";
    EXPECT_EQ(out, expect);  // the native family prints no path list
    // A second run on the same day finds each folder in place and therefore prints nothing.
    EXPECT_EQ(Run(NATIVE_ROOTS, Day(2024, 3, 5)), "");

    // After midnight: only the new day's folders; the old ones stay.
    out = Run(NATIVE_ROOTS, Day(2024, 3, 6));
    // SYSLOG is missing from this list because it has no day folder at this level; the other four
    // branches each get one.
    EXPECT_EQ(out, "/tmp/test/XML/LOG/20240306 not exist, run mkdir!\n"
                   "mkdir /tmp/test/XML/LOG/20240306 OK\n"
                   "/tmp/test/XML/ERRLOG/20240306 not exist, run mkdir!\n"
                   "mkdir /tmp/test/XML/ERRLOG/20240306 OK\n"
                   "/tmp/test/XML/ENV/20240306 not exist, run mkdir!\n"
                   "mkdir /tmp/test/XML/ENV/20240306 OK\n"
                   "/tmp/test/BMS/20240306 not exist, run mkdir!\n"
                   "mkdir /tmp/test/BMS/20240306 OK\n");
    EXPECT_TRUE(Exists("/tmp/test/XML/LOG/20240305"));
    EXPECT_EQ(m_paths.m_log_path, std::string("/tmp/test/XML/LOG/20240306"));
}

TEST_F(Storage, AFailedFolderDoesNotStopTheRest)
{
    // The stick is reported but its mount point is missing.
    Write("/dev/sda1", "");
    std::string out = Run(NATIVE_ROOTS, Day(2024, 3, 5));
    // With /mnt absent, the mkdir of /mnt/XML fails, yet the run goes on to the last folder,
    // SYSLOG.
    EXPECT_TRUE(Printed(out, "/mnt/XML not exist, run mkdir!\nmkdir /mnt/XML fail!\n"));
    EXPECT_TRUE(Printed(out, "mkdir /mnt/SYSLOG fail!\n"));
    // The path is filled in even though its folder could not be made, so a set path does not prove
    // that the folder exists.
    EXPECT_EQ(m_paths.m_log_path, std::string("/mnt/XML/LOG/20240305"));
    EXPECT_TRUE(Exists("/tmp/test/XML/LOG/20240305"));
    EXPECT_TRUE(Exists("/tmp/test/SYSLOG"));
}

TEST_F(Storage, APathThatDoesNotFitIsLeftEmpty)
{
    // The mount is PATH_SIZE - 7 characters long. Adding "/XML" gives PATH_SIZE - 3, which fits;
    // "/SYSLOG" gives exactly PATH_SIZE and leaves no room for the terminating zero, and the dated
    // paths are longer still.
    std::string mount = "/mnt/" + std::string(PATH_SIZE - 12, 'm');
    const StorageRoots roots = {"/dev/sda1", mount.c_str(), false, nullptr};
    Write("/dev/sda1", "");
    MakeDirs(mount);
    std::string out = Run(roots, Day(2024, 3, 5));
    EXPECT_EQ(m_paths.m_xml_path, mount + "/XML");
    EXPECT_TRUE(Exists(mount + "/XML"));
    for (const char *p : {m_paths.m_log_path, m_paths.m_errlog_path, m_paths.m_env_path,
                          m_paths.m_bms_path, m_paths.m_syslog_path})
        EXPECT_STREQ(p, "");
    EXPECT_TRUE(Printed(out, "path too long"));
    // Cut to PATH_SIZE - 1 characters, the LOG path would end in exactly "/XML/L", so this is the
    // folder a truncating build would create.
    EXPECT_FALSE(Exists(mount + "/XML/L"));  // no folder under a cut name
}

TEST(SlotPathTest, FolderAndSlot)
{
    char out[PATH_SIZE];
    // Hour and minute are padded to two digits each, so 9 and 5 become 0905. No such folder exists
    // here: only text is built.
    EXPECT_TRUE(SlotPath(out, "/mnt/XML/LOG/20240305", 9, 5));
    EXPECT_STREQ(out, "/mnt/XML/LOG/20240305/0905");
    EXPECT_FALSE(SlotPath(out, "", 9, 5));
    // The buffer still held the path from the call above, so this shows that a refusal clears it.
    EXPECT_STREQ(out, "");
    // Slash and slot add five characters, giving PATH_SIZE + 1, which is too long even before the
    // terminating zero.
    std::string longFolder(PATH_SIZE - 4, 'f');
    EXPECT_FALSE(SlotPath(out, longFolder.c_str(), 9, 5));
    EXPECT_STREQ(out, "");
}
