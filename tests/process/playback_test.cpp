// The sound side: which file the player gets, how it is started, and the
// stop datagram.
#include "handler_run.h"
#include "udp_catcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool wait_for_file(const std::string& path, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Under qemu-user the host's signals 32 and 33 belong to the emulator's own
// C library, which cannot reset them: what the emulator's parent left there
// stays (make, for one, starts its commands with both ignored), and is not
// the handler's doing. They are masked out of the SigIgn line then.
std::string without_emulator_signals(std::string s)
{
    size_t at = s.find("SigIgn:");
    if (at == std::string::npos || s.size() < at + 7 + 16)
        return s;
    unsigned long long ignored = strtoull(s.substr(at + 7, 16).c_str(), nullptr, 16);
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", ignored & ~0x180000000ULL);
    s.replace(at + 7, 16, hex);
    return s;
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.write("VxMaskeB.htm", "page");
        // The compiled stand-in, beside which it writes its records.
        const char* standin = getenv("QUILLHORN_PLAYER_STANDIN");
        ASSERT_NE(standin, nullptr) << "QUILLHORN_PLAYER_STANDIN is not set";
        dir_.write("p", read_file(standin), 0755);
        player_ = dir_.file("p");
    }

    std::vector<std::string> env(const std::string& body) const
    {
        return {"QUERY_STRING=play", "DOCUMENT_ROOT=" + dir_.path(),
                "CONTENT_LENGTH=" + std::to_string(body.size()),
                "QUILLHORN_PLAYER=" + player_,
                "QUILLHORN_WAVE_FILE=" + dir_.file("conte?.wav"),
                "PATH=/usr/bin:/bin", "REQUEST_METHOD=POST"};
    }

    // Runs one request and waits until the stand-in, if started, has finished.
    HandlerResult play(const std::string& body, std::vector<std::string> extra = {})
    {
        for (const char* f : {"args", "finished", "started", "pid"})
            unlink(dir_.file(f).c_str());
        HandlerCall c;
        c.env = env(body);
        c.env.insert(c.env.end(), extra.begin(), extra.end());
        c.body = body;
        c.hostile_start = true;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Content-type: text/html\n\npage");
        return r;
    }

    std::string last_trace(const HandlerResult& r) const
    {
        return r.trace.empty() ? "<none>" : trace_message(r.trace.back());
    }

    TempDir dir_;
    std::string player_;
};

TEST_F(Playback, SelectorIsTheLetterOrDigitAfterTheFirstS)
{
    struct Case {
        std::string body;
        char selector;
    } cases[] = {
        {"S3=x", '3'}, {"", '0'},    {"abc", '0'},   {"S7S8", '7'},
        {"s5", '0'},   {"aS", '0'},  {"S/", '0'},    {"S.", '0'},
        {"xSz", 'z'},  {"SQ=1", 'Q'}, {"S\x01", '0'}, {"S\xe9", '0'},
        {"S\x80", '0'}, {"\xd3S4", '4'},
        // Only "STOP" itself stops: in another case it is a selector's body.
        {"stop", '0'}, {"Stop", 't'}, {"STOp=1", 'T'}, {"S3=sTOP", '3'},
    };
    for (const Case& c : cases) {
        HandlerResult r = play(c.body);
        std::string wave = dir_.file(std::string("conte") + c.selector + ".wav");
        ASSERT_TRUE(wait_for_file(dir_.file("finished"))) << "body " << c.body;
        EXPECT_EQ(read_file(dir_.file("args")), wave + "\n") << "body " << c.body;
        ASSERT_GE(r.trace.size(), 3u);
        EXPECT_EQ(trace_message(r.trace[r.trace.size() - 3]),
                  "play_wave_file() parbuf=" + c.body);
        EXPECT_EQ(trace_message(r.trace[r.trace.size() - 2]),
                  "play_wave_file() cmd=" + player_ + " " + wave);
        EXPECT_EQ(last_trace(r), "play_wave_file() ret=0");
        EXPECT_TRUE(r.stop.empty());
    }
}

TEST_F(Playback, StopAnywhereSendsOneDatagramAndStartsNothing)
{
    for (const char* body : {"STOP", "xSTOPx S5", "S3=STOP=Halt"}) {
        HandlerResult r = play(body);
        EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"}) << body;
        EXPECT_EQ(last_trace(r), "play_wave_file() ret=1000") << body;
        for (const std::string& line : r.trace)
            EXPECT_EQ(trace_message(line).find("play_wave_file() cmd="), std::string::npos);
    }
    usleep(200000);
    EXPECT_NE(access(dir_.file("args").c_str(), F_OK), 0) << "a player was started";
}

TEST_F(Playback, PlayerStartsClean)
{
    play("S1=x", {"HTTP_USER_AGENT=evil", "HTTP_X=1", "REMOTE_ADDR=127.0.0.1",
                  "REMOTE_PORT=4", "REQUEST_METHOD=POST", "REQUEST_URI=/x",
                  "CONTENT_TYPE=a/b", "SERVER_NAME=box", "SCRIPT_NAME=/q",
                  "PATH_INFO=/i", "GATEWAY_INTERFACE=CGI/1.1", "KEEP_ME=1",
                  "LANG=C.UTF-8", "DOCUMENT_URI=/cgi-bin/x", "AUTH_TYPE=Basic",
                  "HTTPS=on", "REDIRECT_STATUS=200", "REDIRECT_URL=/x",
                  "PATH_TRANSLATED=/srv/i"});
    ASSERT_TRUE(wait_for_file(dir_.file("finished")));
    EXPECT_EQ(read_file(dir_.file("fds")), "0 1 2 ");
    // Open the way a program uses them: its output must not fail with EBADF.
    EXPECT_EQ(read_file(dir_.file("stdio")), "/dev/null:r /dev/null:w /dev/null:w ");
    EXPECT_EQ(trim(read_file(dir_.file("sid"))), trim(read_file(dir_.file("pid"))));
    // The C library's spawn leaves its own two internal signals, 32 and 33,
    // ignored; no program may use them anyway. qemu-user keeps the host's
    // 32 and 33 for its own C library and gives the target's to 34 and 35.
    EXPECT_EQ(under_qemu() ? without_emulator_signals(read_file(dir_.file("signals")))
                           : read_file(dir_.file("signals")),
              under_qemu() ? "SigBlk:0000000000000000 SigIgn:0000000600000000 "
                           : "SigBlk:0000000000000000 SigIgn:0000000180000000 ");
    std::string e = "\n" + read_file(dir_.file("env"));
    for (const char* gone : {"HTTP_", "REMOTE_", "REQUEST_", "CONTENT_", "QUERY_STRING",
                             "SERVER_", "SCRIPT_", "PATH_INFO", "GATEWAY_", "DOCUMENT_URI",
                             "AUTH_TYPE", "HTTPS=", "REDIRECT_", "PATH_TRANSLATED="})
        EXPECT_EQ(e.find(std::string("\n") + gone), std::string::npos) << gone;
    EXPECT_NE(e.find("\nKEEP_ME=1\n"), std::string::npos);
    // The document root is the server's own setting, not the client's.
    EXPECT_NE(e.find("\nDOCUMENT_ROOT=" + dir_.path() + "\n"), std::string::npos);
    EXPECT_NE(e.find("LANG=C.UTF-8\n"), std::string::npos);
}

TEST_F(Playback, ResponseDoesNotWaitForThePlayer)
{
    dir_.write("hold", "");
    play("S2");
    // The handler has exited and the response has ended; the player plays on.
    ASSERT_TRUE(wait_for_file(dir_.file("started")));
    pid_t pid = atoi(read_file(dir_.file("pid")).c_str());
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_NE(access(dir_.file("finished").c_str(), F_OK), 0);
    unlink(dir_.file("hold").c_str());
    EXPECT_TRUE(wait_for_file(dir_.file("finished")));
}

TEST_F(Playback, PlayerThatCannotStartIsMinusOne)
{
    if (handler_emulated())
        GTEST_SKIP() << "the emulator runs the spawn as a plain fork and does not "
                        "report a failed exec back";
    dir_.write("not-exec", "#!/bin/sh\n", 0644);
    for (const std::string& path : {dir_.file("missing"), dir_.file("not-exec")}) {
        player_ = path;
        HandlerResult r = play("S1");
        EXPECT_EQ(last_trace(r), "play_wave_file() ret=-1") << path;
    }
}

TEST_F(Playback, OnlyTheFirstMarkOfTheTemplateTakesTheSelector)
{
    struct Case {
        std::string tmpl, wave;
    } cases[] = {
        {dir_.file("one.wav"), dir_.file("one.wav")},
        {dir_.file("a?b?.wav"), dir_.file("a4b?.wav")},
    };
    for (const Case& k : cases) {
        unlink(dir_.file("finished").c_str());
        HandlerCall c;
        c.env = env("S4");
        c.env[4] = "QUILLHORN_WAVE_FILE=" + k.tmpl;
        c.body = "S4";
        run_handler(c);
        ASSERT_TRUE(wait_for_file(dir_.file("finished"))) << k.tmpl;
        EXPECT_EQ(read_file(dir_.file("args")), k.wave + "\n");
    }
}

// A name server on 127.0.0.1:53 that the test answers by hand, query by
// query: a handler whose resolver asks it is held in that lookup until the
// answer goes out.
class HeldNameServer {
public:
    HeldNameServer() : socket_(53) {}
    bool ok() const { return socket_.ok(); }

    // Waits for the next query; false when none came in time.
    bool next_query(int timeout_ms = 10000)
    {
        return socket_.receive_from(&query_, &peer_, timeout_ms);
    }

    // Answers the last query: localhost is 127.0.0.1.
    bool answer()
    {
        size_t end = 12;
        while (end < query_.size() && query_[end] != 0)
            end += static_cast<unsigned char>(query_[end]) + 1;
        end += 5;
        if (query_.size() < 12 || end > query_.size())
            return false;
        bool a_record = query_[end - 4] == 0 && query_[end - 3] == 1;
        std::string reply = query_.substr(0, end);
        reply[2] = '\x81';
        reply[3] = '\x80';
        reply.replace(4, 8, std::string("\0\1\0", 3) + (a_record ? '\1' : '\0') +
                                std::string(4, '\0'));
        if (a_record)
            reply += std::string("\xc0\x0c\0\1\0\1\0\0\0\0\0\4\x7f\0\0\1", 16);
        return socket_.send_to(reply, peer_);
    }

private:
    UdpCatcher socket_;
    std::string query_;
    struct sockaddr_in peer_ {};
};

// A server such as lighttpd sends SIGTERM once the response is complete;
// the sound side must have released the response by then and must survive
// it. Every trace line is one lookup of localhost, here through a name
// server of the test's: the sound side is held in its first lookup after
// the fork, the one after the request's lines before it.
TEST_F(Playback, SoundSideReleasesTheResponseAndSurvivesSigterm)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "needs root and a private mount namespace for a resolver of its own";
    HeldNameServer dns;
    ASSERT_TRUE(dns.ok());
    dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    dir_.write("nsswitch.conf", "hosts: dns\n");
    const int lookups_before_fork = 6;
    for (const std::string body : {"STOP", "S2=x"}) {
        unlink(dir_.file("finished").c_str());
        HandlerCall c;
        c.env = env(body);
        c.body = body;
        c.bind_mounts = {{dir_.file("resolv.conf"), "/etc/resolv.conf"},
                         {dir_.file("nsswitch.conf"), "/etc/nsswitch.conf"}};
        HandlerRun run(c);
        ASSERT_TRUE(run.started());
        for (int n = 1; n <= lookups_before_fork; n++) {
            ASSERT_TRUE(dns.next_query() && dns.answer()) << body << ": lookup " << n;
            ASSERT_EQ(run.trace(n, 10000).size(), static_cast<size_t>(n)) << body;
        }
        ASSERT_TRUE(dns.next_query())
            << body << ": the sound side made no lookup after the fork";
        EXPECT_TRUE(run.wait_output(10))
            << body << ": the sound side holds the response open";
        EXPECT_EQ(run.output(), "Content-type: text/html\n\npage") << body;
        EXPECT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_TRUE(dns.answer());
        for (int i = 0; i < 1000 && !run.exited(); i++)
            if (dns.next_query(10))
                dns.answer();
        HandlerResult r = run.finish();
        EXPECT_EQ(r.status, 0) << body << ": the sound side did not survive SIGTERM";
        if (body == "STOP") {
            EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"}) << "no STOP after SIGTERM";
        } else {
            EXPECT_TRUE(wait_for_file(dir_.file("finished"))) << "no player after SIGTERM";
            EXPECT_EQ(read_file(dir_.file("args")), dir_.file("conte2.wav") + "\n");
        }
    }
}

} // namespace
