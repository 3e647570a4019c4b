// Test fixture: a port in a fresh sandbox root that is one end of a packet
// socket pair. Before every read of the link the requests that reached the
// far end are taken off it and handed to the test's responder, whose
// replies are put on the line, so each answer follows the request that
// asked for it.
#pragma once

#include "sandbox.h"
#include "seriallink_testutil.h"

#include <functional>
#include <sys/socket.h>

// Replies (one packet each) to one request.
typedef std::function<std::vector<Bytes>(const Bytes &request)> Responder;

class PacketLine : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        m_near = fds[0];
        m_far = fds[1];
        m_settle = g_global.g_delay3;
        g_global.g_delay3 = 0;
        s_line = this;
        SerialRead = &PacketLine::LineRead;
    }

    void TearDown() override
    {
        SerialRead = read;
        s_line = nullptr;
        CloseLog();
        close(m_near);
        close(m_far);
        g_global.g_delay3 = m_settle;
        Sandbox::TearDown();
    }

    // A fresh hourly system log, from now on.
    void StartLog()
    {
        CloseLog();
        time_t now = ClockNow();
        localtime_r(&now, &m_log_tm);
        RemoveFile(LogName().c_str());
        ASSERT_EQ(OpenLog("/tmp/syslog", &m_log_tm), 0);
    }

    std::string LogText()
    {
        CloseLog();
        return Read(LogName());
    }

    std::string LogName() const
    {
        char name[64];
        snprintf(name, sizeof name, "/tmp/syslog/%4d%02d%02d/%02d", m_log_tm.tm_year + 1900,
                 m_log_tm.tm_mon + 1, m_log_tm.tm_mday, m_log_tm.tm_hour);
        return name;
    }

    // Requests with function code fcode (byte 1) in the order they were sent.
    std::vector<Bytes> Sent(uint8 fcode)
    {
        Serve();  // what no read followed
        std::vector<Bytes> out;
        for (const Bytes &r : m_sent)
            if (r.size() > 1 && r[1] == fcode)
                out.push_back(r);
        return out;
    }

    // Answers every request whose byte 1 is code with reply, the others not.
    void AnswerCode(uint8 code, const Bytes &reply)
    {
        m_respond = [code, reply](const Bytes &req) {
            return req.size() > 1 && req[1] == code ? std::vector<Bytes>{reply}
                                                    : std::vector<Bytes>{};
        };
    }

    Responder m_respond;
    std::vector<Bytes> m_sent;
    int m_near = -1;  // the daemon's side
    int m_far = -1;
    struct tm m_log_tm = {};

private:
    // Takes the requests off the far end and puts their answers on the line.
    void Serve()
    {
        uint8 req[4096];
        ssize_t n;
        while ((n = read(m_far, req, sizeof req)) > 0) {
            Bytes r(req, req + n);
            m_sent.push_back(r);
            if (!m_respond)
                continue;
            for (const Bytes &piece : m_respond(r)) {
                ssize_t w = write(m_far, piece.data(), piece.size());
                EXPECT_EQ(w, (ssize_t)piece.size());
            }
        }
    }

    static ssize_t LineRead(int fd, void *buf, size_t count)
    {
        s_line->Serve();
        return read(fd, buf, count);
    }

    static PacketLine *s_line;
    int m_settle = 0;
};

inline PacketLine *PacketLine::s_line = nullptr;
