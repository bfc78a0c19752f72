// The handler under faults of its surroundings: missing listeners, a host
// name that does not resolve, a player that cannot start, a bad form page, a
// client that goes away, closed descriptors and a fork that fails. Each run
// must end cleanly with status 0 and nothing may hang.
#include "handler_run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kCannotSend =
    "Status: 500 Internal Server Error\n" + kHeader +
    "<HTML>\n<BODY>\n<H3>ERROR: cannot send back</H3><P>\n</BODY>\n</HTML>\n";
const std::string kPage = "<html><form method=post action=\"?play\"></form></html>\n";

// A user with no processes of its own, so that a process limit of one leaves
// it no room for a second process. The limit counts the user's processes
// across the whole machine, so runs side by side (the package builds of
// several architectures) each name a user of their own.
int spare_uid()
{
    const char* e = getenv("QUILLHORN_SPARE_UID");
    int uid = e != nullptr ? atoi(e) : 0;
    return uid >= 1000 && uid < 65534 ? uid : 64999;
}

const int kSpareUid = spare_uid();

bool uid_has_processes(int uid)
{
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return true;
    bool found = false;
    const std::string want = "Uid:\t" + std::to_string(uid) + "\t";
    for (struct dirent* e; !found && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/status");
        for (std::string line; std::getline(f, line);)
            found = found || line.compare(0, want.size(), want) == 0;
    }
    closedir(d);
    return found;
}

std::vector<std::string> messages(const HandlerResult& r)
{
    std::vector<std::string> m;
    for (const std::string& line : r.trace)
        m.push_back(trace_message(line));
    return m;
}

bool has(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> as_user(int uid)
{
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(uid), "--clear-groups", "--"};
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Open to everybody, so that runs as another user can read the page
        // and the stand-in player can record its starts.
        chmod(dir_.path().c_str(), 0777);
        dir_.write("VxMaskeB.htm", kPage);
        // The player path must fit 23 characters: /tmp/qhXXXXXX/p does.
        dir_.write("p", "#!/bin/sh\necho \"$1\" >> " + dir_.file("started") + "\n", 0755);
    }

    HandlerCall call(const std::string& body, const std::string& player = "") const
    {
        HandlerCall c;
        c.env = {"QUERY_STRING=play", "DOCUMENT_ROOT=" + dir_.path(),
                 "CONTENT_LENGTH=" + std::to_string(body.size()),
                 "QUILLHORN_PLAYER=" + (player.empty() ? dir_.file("p") : player),
                 "QUILLHORN_WAVE_FILE=/w/c?.wav", "REQUEST_METHOD=POST"};
        c.body = body;
        return c;
    }

    // The wave files the stand-in player was started on, once `count` starts
    // are recorded or ten seconds have passed.
    std::vector<std::string> started(size_t count) const
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 200; i++) {
            lines.clear();
            std::ifstream f(dir_.file("started"));
            for (std::string line; std::getline(f, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                break;
            usleep(50000);
        }
        return lines;
    }

    // Root can arrange runs as another user. What that user runs is copied
    // into the open directory, so a closed directory above the build does
    // not matter; the emulator and the checker come from the system.
    std::string why_not_as_user()
    {
        if (geteuid() != 0)
            return "needs root to run the handler as another user";
        if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
            return "setpriv or prlimit is not installed";
        dir_.write("quillhorn", read_file(handler_path()), 0755);
        // Earlier runs as that user leave players and page sides to this
        // process, which reaps them; anything else of the user is a fault of
        // the machine that must not pass as a skip.
        bool busy = true;
        for (int i = 0; i < 1000 && (busy = uid_has_processes(kSpareUid)); i++) {
            reap_exited_children();
            usleep(10000);
        }
        if (busy) {
            ADD_FAILURE() << "uid " << kSpareUid << " still has processes after 10 s";
            return "uid " + std::to_string(kSpareUid) + " is busy";
        }
        // A request without the play action starts no second process.
        HandlerCall c = as_spare_user(call(""));
        c.env[0] = "QUERY_STRING=probe";
        std::string out = run_handler(c).out;
        EXPECT_EQ(out.compare(0, 24, "Status: 400 Bad Request\n"), 0)
            << "the handler does not run as uid " << kSpareUid << ": " << out;
        return "";
    }

    HandlerCall as_spare_user(HandlerCall c) const
    {
        c.prefix = as_user(kSpareUid);
        c.bin = dir_.file("quillhorn");
        return c;
    }

    TempDir dir_;
};

TEST_F(Faults, MissingListenersChangeNothingForTheClient)
{
    struct Case {
        bool bind_trace, bind_stop;
        std::string body;
    } cases[] = {
        {false, true, "S3=x"},
        {false, true, "STOP"},
        {true, false, "STOP"},
        {false, false, "S4=x"},
    };
    size_t plays = 0;
    for (const Case& c : cases) {
        HandlerCall hc = call(c.body);
        hc.bind_trace = c.bind_trace;
        hc.bind_stop = c.bind_stop;
        HandlerResult r = run_handler(hc);
        EXPECT_EQ(r.status, 0) << c.body;
        EXPECT_EQ(r.out, kHeader + kPage) << c.body;
        if (c.body == "STOP" && c.bind_stop) {
            EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"});
        }
        if (c.body != "STOP")
            plays++;
    }
    EXPECT_EQ(started(plays), (std::vector<std::string>{"/w/c3.wav", "/w/c4.wav"}));
}

TEST_F(Faults, UnresolvableLocalhostSendsNothingAndStillAnswers)
{
    // The host name is built in, so only the resolver's files can take it
    // away: a private mount namespace with its own hosts and nsswitch files.
    if (geteuid() != 0 || system("/usr/bin/unshare -m /bin/true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare -m to give the handler its own /etc/hosts";
    dir_.write("hosts", "127.0.0.1 elsewhere\n");
    dir_.write("nsswitch.conf", "hosts: files\n");
    const std::vector<std::string> prefix = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c",
        "mount --bind \"$0/hosts\" /etc/hosts && "
        "mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
        dir_.path()};
    for (const char* body : {"S5=x", "STOP"}) {
        HandlerCall c = call(body);
        c.prefix = prefix;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0) << body;
        EXPECT_EQ(r.out, kHeader + kPage) << body;
        EXPECT_TRUE(r.trace.empty()) << body;
        EXPECT_TRUE(r.stop.empty()) << body;
    }
    EXPECT_EQ(started(1), std::vector<std::string>{"/w/c5.wav"});
}

TEST_F(Faults, PlayerThatCannotStartIsTracedAsFailure)
{
    mkdir(dir_.file("d").c_str(), 0755);
    dir_.write("n", "#!/bin/sh\nexit 0\n", 0644);
    dir_.write("i", "#!/nonexistent/sh\nexit 0\n", 0755);
    for (const std::string& player : {dir_.file("missing"), dir_.file("n"),
                                     dir_.file("d"), dir_.file("i")}) {
        HandlerResult r = run_handler(call("S3=x", player));
        EXPECT_EQ(r.status, 0) << player;
        EXPECT_EQ(r.out, kHeader + kPage) << player;
        // An emulator (valgrind, qemu) runs the spawn's child as a copy
        // instead of in the same memory, so the failed exec does not come
        // back; there only the clean answer can be checked.
        if (!handler_emulated()) {
            EXPECT_TRUE(has(messages(r), "play_wave_file() ret=-1")) << player;
        }
    }
}

TEST_F(Faults, FormPageThatIsNoPlainReadableFile)
{
    // A named pipe would block the open until a writer came along.
    TempDir fifo_root;
    ASSERT_EQ(mkfifo(fifo_root.file("VxMaskeB.htm").c_str(), 0644), 0);
    HandlerCall c = call("S3=x");
    c.env[1] = "DOCUMENT_ROOT=" + fifo_root.path();
    HandlerResult r = run_handler(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCannotSend);

    // Unreadable for the server's user; root reads anything, so it takes a
    // run as another user.
    std::string why = why_not_as_user();
    if (!why.empty())
        GTEST_SKIP() << why;
    dir_.write("VxMaskeB.htm", kPage, 0600);
    r = run_handler(as_spare_user(call("S3=x")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCannotSend);
}

TEST_F(Faults, ClientGoneBeforeThePageStillPlaysOrStops)
{
    for (const char* body : {"S6=x", "STOP"}) {
        HandlerCall c = call(body);
        c.close_stdout_early = true;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0) << body;
        if (std::string(body) == "STOP") {
            EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"});
        }
    }
    EXPECT_EQ(started(1), std::vector<std::string>{"/w/c6.wav"});
}

TEST_F(Faults, ClosedStandardOutputAndAllThree)
{
    // Standard output closed: the page goes nowhere, but the trace socket
    // must not take its number and the sound side must still play. With
    // standard input closed as well there is no body, so the selector is 0.
    struct Case {
        std::vector<int> closed;
        std::string body;
        std::string wave;
    } cases[] = {
        {{1}, "S7=x", "/w/c7.wav"},
        {{0, 1, 2}, "", "/w/c0.wav"},
    };
    std::vector<std::string> waves;
    for (const Case& k : cases) {
        HandlerCall c = call(k.body);
        c.closed_fds = k.closed;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0) << k.wave;
        EXPECT_EQ(r.out, "") << k.wave;
        std::vector<std::string> m = messages(r);
        EXPECT_TRUE(has(m, "play_wave_file() ret=0")) << k.wave;
        for (const std::string& line : m)
            EXPECT_EQ(line.find("<malformed"), std::string::npos) << line;
        waves.push_back(k.wave);
        EXPECT_EQ(started(waves.size()), waves);
    }
}

TEST_F(Faults, FailedForkStillAnswersAndStops)
{
    std::string why = why_not_as_user();
    if (!why.empty())
        GTEST_SKIP() << why;
    // One process for a user that has none: the handler itself. Its fork
    // fails, and so does the player's start. The leak checker is off
    // because it needs a thread of its own at exit. qemu-user starts one
    // too, which the limit counts.
    const std::vector<std::string> limit = {"/usr/bin/prlimit",
                                            under_qemu() ? "--nproc=2" : "--nproc=1", "--"};
    // The client gone: the handler writes the page into a closed pipe and
    // must still stop. No page: the whole error page must come before the
    // sound side puts /dev/null over the response.
    struct Case {
        std::string body;
        bool client_gone;
        bool page;
    } cases[] = {{"S3=x", false, true},
                 {"STOP", false, true},
                 {"STOP", true, true},
                 {"STOP", false, false}};
    for (const Case& k : cases) {
        HandlerCall c = as_spare_user(call(k.body));
        c.prefix.insert(c.prefix.begin(), limit.begin(), limit.end());
        c.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        if (!k.page)
            c.env[1] = "DOCUMENT_ROOT=" + dir_.file("nowhere");
        c.close_stdout_early = k.client_gone;
        HandlerResult r = run_handler(c);
        std::string what = k.body + (k.client_gone ? ", client gone" : "") +
                           (k.page ? "" : ", no form page");
        EXPECT_EQ(r.status, 0) << what;
        if (!k.client_gone) {
            EXPECT_EQ(r.out, k.page ? kHeader + kPage : kCannotSend) << what;
        }
        if (k.body == "STOP") {
            EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"}) << what;
        } else {
            EXPECT_TRUE(has(messages(r), "play_wave_file() ret=-1")) << what;
        }
    }
    EXPECT_TRUE(started(0).empty());
}

} // namespace
