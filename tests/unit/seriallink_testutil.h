// Test helpers for the serial link: a scripted line on a pipe behind the
// read seam, and small frame builders.
#pragma once

#include "seriallink/seriallink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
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
// with VMIN 0 does; with `eio` every read fails with EIO. A collector that
// collects on arrival waits through the poll seam: every wait is recorded
// in m_waits (when it would time out), and with `arrive_on_wait` the next piece not yet
// written arrives as the wait begins (a piece is written once, at the read
// or the wait that comes first).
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
        m_noise = m_idle_zero = m_eio = m_overrun = m_arrive_on_wait = false;
        m_waits.clear();
        m_next = 0;
        s_line = this;
        SerialRead = &ScriptedLine::Read;
        SerialPoll = &ScriptedLine::Wait;
        waitAddr = 0;
        waitFCode = 0;
        have_respond = -1;
    }

    void TearDown() override
    {
        SerialRead = read;
        SerialPoll = poll;
        g_on_arrival = 0;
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
    size_t m_next = 0;            // the first piece not yet written
    bool m_noise = false;
    bool m_idle_zero = false;
    bool m_eio = false;
    bool m_overrun = false;       // a read reached past respond_buff
    bool m_arrive_on_wait = false;
    std::vector<long long> m_waits;  // when each wait for bytes would end, ms
    int m_rfd = -1, m_wfd = -1;

    // The steps the waits belong to: the waits of one step end together
    // (to the millisecond); one that ends 5 ms or more later opens the next.
    int StepsWaited() const
    {
        int steps = 0;
        for (size_t k = 0; k < m_waits.size(); ++k)
            steps += (k == 0 || m_waits[k] >= m_waits[k - 1] + 5) ? 1 : 0;
        return steps;
    }

private:
    void Deliver(size_t k)
    {
        if (k < m_pieces.size() && !m_pieces[k].empty() && m_wfd >= 0) {
            ssize_t w = write(m_wfd, m_pieces[k].data(), m_pieces[k].size());
            EXPECT_EQ(w, (ssize_t)m_pieces[k].size());
        }
    }

    static int Wait(struct pollfd *fds, nfds_t nfds, int timeout_ms)
    {
        ScriptedLine *l = s_line;
        l->m_waits.push_back(ClockMonotonicUs() / 1000 + timeout_ms);
        if (l->m_arrive_on_wait && l->m_next < l->m_pieces.size())
            l->Deliver(l->m_next++);
        // Every piece is written before the wait that could see it: a
        // wait in vain is one for the clock (the seam's poll), not for us.
        return poll(fds, nfds, 0);
    }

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
        if (k == 0)
            l->m_next = 0;  // m_asked cleared: a new collection
        if (k >= l->m_next) {
            l->Deliver(k);
            l->m_next = k + 1;
        }
        ssize_t n = read(fd, buf, count);
        if (n < 0 && errno == EAGAIN && l->m_idle_zero)
            return 0;
        return n;
    }

    static ScriptedLine *s_line;
};

inline ScriptedLine *ScriptedLine::s_line = nullptr;
