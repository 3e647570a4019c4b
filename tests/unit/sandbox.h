// Test fixture: a fresh sandbox root for the daemon's fixed paths, with the
// platform stand-ins first on PATH; both are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dlz655-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        const char *old_root = getenv("DLZ655_ROOT");
        m_had_root = old_root != nullptr;
        if (m_had_root)
            m_old_root = old_root;
        const char *old_path = getenv("PATH");
        m_old_path = old_path != nullptr ? old_path : "/usr/bin:/bin";
        setenv("DLZ655_ROOT", m_root.c_str(), 1);
        SetToolPath(std::string(DLZ655_SOURCE_DIR) + "/tools/standins:" + m_old_path);
        for (const char *d : {"/usr", "/usr/home", "/tmp", "/etc", "/etc/config", "/dev"})
            mkdir((m_root + d).c_str(), 0755);
    }

    void TearDown() override
    {
        if (m_had_root)
            setenv("DLZ655_ROOT", m_old_root.c_str(), 1);
        else
            unsetenv("DLZ655_ROOT");
        setenv("PATH", m_old_path.c_str(), 1);
        std::string cmd = "rm -rf '" + m_root + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << m_root;
    }

    void SetToolPath(const std::string &path) { setenv("PATH", path.c_str(), 1); }

    std::string Host(const std::string &logical) const { return m_root + logical; }

    void Write(const std::string &logical, const std::string &content) const
    {
        std::ofstream(Host(logical), std::ios::binary) << content;
    }

    std::string Read(const std::string &logical) const
    {
        std::ifstream in(Host(logical), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool Exists(const std::string &logical) const
    {
        struct stat st;
        return stat(Host(logical).c_str(), &st) == 0;
    }

    void MakeDirs(const std::string &logical) const
    {
        std::string cmd = "mkdir -p '" + Host(logical) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A dlsetting package with the given option lines inside "config sms".
    void Dlsetting(const std::string &sms_options, const std::string &comport_options = "") const
    {
        Write("/etc/config/dlsetting",
              "config sms\n" + sms_options + "\nconfig comport\n" + comport_options + "\n");
    }

    std::string m_root;

private:
    bool m_had_root = false;
    std::string m_old_root;
    std::string m_old_path;
};

// A storage that fills up, for a scope: no regular file of this process
// may grow past limit bytes (a write beyond fails with EFBIG instead of
// ending the process). Holds as root too, where permissions do not.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        m_handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit l = m_old;
        l.rlim_cur = limit;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit m_old;
    void (*m_handler)(int);
};
