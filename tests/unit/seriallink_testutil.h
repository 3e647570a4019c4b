// Test helpers for the serial link: a scripted line on a pipe behind the
// read seam, and small frame builders.
#pragma once

#include "seriallink/seriallink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

typedef std::vector<uint8> Bytes;

// Console output check: does text hold line (printed exactly so)?
inline ::testing::AssertionResult Printed(const std::string &text, const std::string &line)
{
    if (text.find(line) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << line << "\" not in:\n" << text;
}

// A complete frame: body followed by its CRC.
inline Bytes WithCRC(Bytes body)
{
    body.resize(body.size() + 2);
    MakeReadDataCRC(body.data(), (int)body.size());
    return body;
}

inline Bytes Concat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The far end of a port, on a non-blocking pipe. Every read of the link goes
// through the seam: before read k the piece k (if any) is written, so the
// bytes arrive between the collector's reads exactly as scripted. With
// `noise` set the line delivers 0xAA bytes on every read, without end; with
// `idle_zero` a read that finds nothing gives 0 bytes, as a live tty left
// with VMIN 0 does; with `eio` every read fails with EIO.
class ScriptedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_rfd = fds[0];
        m_wfd = fds[1];
        ASSERT_EQ(fcntl(m_rfd, F_SETFL, O_NONBLOCK), 0);
        m_pieces.clear();
        m_asked.clear();
        m_noise = m_idle_zero = m_eio = m_overrun = false;
        s_line = this;
        SerialRead = &ScriptedLine::Read;
        waitAddr = 0;
        waitFCode = 0;
        have_respond = -1;
    }

    void TearDown() override
    {
        SerialRead = read;
        s_line = nullptr;
        if (m_rfd >= 0)
            close(m_rfd);
        if (m_wfd >= 0)
            close(m_wfd);
    }

    void Expect(uint8 addr, uint8 fcode)
    {
        waitAddr = addr;
        waitFCode = fcode;
    }

    // The writer goes away: reads then report end of file.
    void Hangup()
    {
        close(m_wfd);
        m_wfd = -1;
    }

    int ReadsOf(size_t asked) const
    {
        int k = 0;
        for (size_t a : m_asked)
            k += a == asked;
        return k;
    }

    std::vector<Bytes> m_pieces;
    std::vector<size_t> m_asked;  // count asked for by every read
    bool m_noise = false;
    bool m_idle_zero = false;
    bool m_eio = false;
    bool m_overrun = false;       // a read reached past respond_buff
    int m_rfd = -1, m_wfd = -1;

private:
    static ssize_t Read(int fd, void *buf, size_t count)
    {
        ScriptedLine *l = s_line;
        size_t k = l->m_asked.size();
        l->m_asked.push_back(count);
        const uint8 *b = static_cast<const uint8 *>(buf);
        if (b >= respond_buff && b <= respond_buff + RESPOND_SIZE &&
            count > (size_t)(respond_buff + RESPOND_SIZE - b))
            l->m_overrun = true;
        if (l->m_noise) {
            memset(buf, 0xAA, count);
            return (ssize_t)count;
        }
        if (l->m_eio) {
            errno = EIO;
            return -1;
        }
        if (k < l->m_pieces.size() && !l->m_pieces[k].empty() && l->m_wfd >= 0) {
            ssize_t w = write(l->m_wfd, l->m_pieces[k].data(), l->m_pieces[k].size());
            EXPECT_EQ(w, (ssize_t)l->m_pieces[k].size());
        }
        ssize_t n = read(fd, buf, count);
        if (n < 0 && errno == EAGAIN && l->m_idle_zero)
            return 0;
        return n;
    }

    static ScriptedLine *s_line;
};

inline ScriptedLine *ScriptedLine::s_line = nullptr;
