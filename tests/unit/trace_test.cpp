/*
 * Checks trace channels from end to end: lines go to a UdpCatcher on loopback or to a log in a
 * temporary directory and are read back there. The Channel fixture serves the tests that need one
 * working UDP channel; the others build their own, because the host, the file or the number of
 * channels is what they vary. That nothing was sent is shown by draining the catcher after the
 * calls.
 */
#include "handler_run.h"
#include "qv_trace.h"
#include "udp_catcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A channel to an ephemeral port, so these tests may run beside others.
class Channel : public ::testing::Test {
protected:
    // Must stay declared before trace_, whose initializer reads the port; members are initialised
    // in declaration order.
    UdpCatcher catcher_;
    QV_TRACE trace_{"quillhorn", "localhost", catcher_.port()};

    std::string next()
    {
        std::string d;
        return catcher_.receive(&d, 2000) ? d : "<nothing>";
    }
};

TEST_F(Channel, LineIsTimeIdentityMessage)
{
    trace_.trace("x=", 5);
    std::string line = next();
    // 12 characters of time, a space, 9 of "quillhorn", a space, 3 of "x=5" and the newline make
    // 27.
    EXPECT_EQ(line.size(), 27u);
    EXPECT_EQ(trace_message(line), "x=5");
}

TEST_F(Channel, TypedFormsRenderTheirValue)
{
    // Several values sit at the edges of the rendering: INT_MIN has no positive int counterpart,
    // 3.0e38f needs 46 characters and outgrows the 32-byte scratch buffer, and 0x123456789 has
    // more hex digits than the padding width of 8.
    struct Case {
        std::function<void(QV_TRACE&)> call;
        std::string message;
    } cases[] = {
        {[](QV_TRACE& t) { t.trace("s=", "abc"); }, "s=abc"},
        {[](QV_TRACE& t) { t.trace("parbuf=", ""); }, "parbuf="},
        {[](QV_TRACE& t) { t.trace("i=", -12); }, "i=-12"},
        {[](QV_TRACE& t) { t.trace("i=", 0); }, "i=0"},
        {[](QV_TRACE& t) { t.trace("i=", INT_MIN); }, "i=-2147483648"},
        {[](QV_TRACE& t) { t.trace("p=", 3, 4); }, "p=3 4"},
        {[](QV_TRACE& t) { t.trace("f=", 1.5f); }, "f=1.500000"},
        {[](QV_TRACE& t) { t.trace("f=", 3.0e38f); },
         "f=300000000549775575777803994281145270272.000000"},
        {[](QV_TRACE& t) { t.trace("u=", 4294967295u); }, "u=4294967295"},
        {[](QV_TRACE& t) { t.tracex("v=", 255L); }, "v=000000ff"},
        // A long is as wide as a pointer: 64 bits here, 32 on the box.
#if LONG_MAX > INT_MAX
        {[](QV_TRACE& t) { t.trace("l=", -9000000000L); }, "l=-9000000000"},
        {[](QV_TRACE& t) { t.trace("ul=", 18446744073709551615ul); },
         "ul=18446744073709551615"},
        {[](QV_TRACE& t) { t.tracex("v=", 0x123456789L); }, "v=123456789"},
#else
        {[](QV_TRACE& t) { t.trace("l=", LONG_MIN); }, "l=-2147483648"},
        {[](QV_TRACE& t) { t.trace("ul=", 4294967295ul); }, "ul=4294967295"},
        {[](QV_TRACE& t) { t.tracex("v=", -1L); }, "v=ffffffff"},
#endif
        {[](QV_TRACE& t) { t.trace("c=", 'A'); }, "c=A"},
        {[](QV_TRACE& t) { t.trace("c=", '\xe9'); }, "c=\xe9"},
        {[](QV_TRACE& t) { t.traceLF("lf"); }, "lf\n"},
        {[](QV_TRACE& t) { t.trace(nullptr); }, ""},
    };
    for (Case& c : cases) {
        c.call(trace_);
        EXPECT_EQ(trace_message(next()), c.message);
    }
}

// Differs from trace(nullptr) with one argument, which still sends a line with an empty message:
// in the other forms a null text drops the whole line.
TEST_F(Channel, NullArgumentsAndTheTextFormOfUdpSendSendNothing)
{
    trace_.trace(nullptr, 5);
    trace_.trace(nullptr, "x");
    trace_.trace("m=", static_cast<const char*>(nullptr));
    trace_.trace(nullptr, 1.0f);
    trace_.tracex(nullptr, 1L);
    trace_.traceLF(nullptr);
    EXPECT_EQ(trace_.UDP_send("ignored"), 0);
    EXPECT_TRUE(catcher_.drain().empty());
}

TEST_F(Channel, DisabledChannelSendsNothingUntilEnabled)
{
    trace_.setEnabled(0);
    EXPECT_EQ(trace_.trace("off"), -1);
    trace_.trace("off=", 1);
    EXPECT_TRUE(catcher_.drain().empty());
    trace_.setEnabled(1);
    EXPECT_GT(trace_.trace("on"), 0);
    EXPECT_EQ(trace_message(next()), "on");
}

TEST_F(Channel, IdentityAndTimeAreThoseOfTheLines)
{
    trace_.trace("m");
    std::string line = next();
    ASSERT_GE(line.size(), 22u);
    EXPECT_STREQ(trace_.getId(), line.substr(13, 9).c_str());
    char* t = trace_.getTime();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(trace_message(std::string(t) + " quillhorn m\n"), "m") << t;
    free(t);
}

// Runs fn in a child with a mount namespace whose hosts file says text;
// the child's result, or 77 when no such namespace can be made.
int with_hosts(const std::string& text, const std::function<bool()>& fn)
{
    TempDir dir;
    dir.write("hosts", text);
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: unshare gives the child its own mount table, the private remount
        // stops mounts from spreading back, and only then does the bind mount over /etc/hosts stay
        // confined to this child.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // _exit keeps the child from running exit handlers and flushing stdio buffers it copied
        // from the test process.
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The two-argument form sends to UDPSERVER, to localhost when it is unset or
// empty; 127.0.0.2 is not where localhost points.
TEST(UdpChannel, HostFromUdpServerOrLocalhost)
{
    UdpCatcher local;
    // Same port on another loopback address, so the address alone decides which catcher gets the
    // line.
    UdpCatcher other(local.port(), "127.0.0.2");
    ASSERT_TRUE(other.ok());
    struct Case {
        const char* server;
        UdpCatcher* to;
    } cases[] = {{"127.0.0.2", &other}, {"", &local}, {nullptr, &local}};
    for (const Case& c : cases) {
        if (c.server != nullptr)
            setenv("UDPSERVER", c.server, 1);
        else
            unsetenv("UDPSERVER");
        // Built inside the loop because the constructor reads UDPSERVER once; the variable has to
        // be set before it.
        QV_TRACE t("u", local.port());
        EXPECT_GT(t.trace("m"), 0);
        std::string d;
        EXPECT_TRUE(c.to->receive(&d, 2000)) << (c.server ? c.server : "(unset)");
        EXPECT_TRUE(local.drain().empty() && other.drain().empty())
            << (c.server ? c.server : "(unset)");
    }
    unsetenv("UDPSERVER");
}

// 127 characters are the longest name taken, and it is used whole.
TEST(UdpChannel, LongestHostNameResolves)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace with its own hosts file";
    UdpCatcher catcher;
    const std::string name(127, 'h');
    int rc = with_hosts("127.0.0.1 " + name + "\n", [&] {
        QV_TRACE t("q", name.c_str(), catcher.port());
        return t.trace("m") > 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    EXPECT_EQ(rc, 0);
    std::string d;
    EXPECT_TRUE(catcher.receive(&d, 2000));
    // Offsets 12 to 14 hold " q "; the identity used by the fixture is put there before the line
    // goes to trace_message.
    EXPECT_EQ(trace_message(d.replace(12, 3, " quillhorn ")), "m");
}

TEST(UdpChannel, UnresolvableOrOverlongHost)
{
    UdpCatcher catcher;
    QV_TRACE bad("q", "no-such-host.invalid", catcher.port());
    EXPECT_EQ(bad.trace("m"), -2);
    // One character over the limit: initialize leaves the host empty instead of cutting the name,
    // and the send then gives -2.
    QV_TRACE too_long("q", std::string(128, 'h').c_str(), catcher.port());
    EXPECT_EQ(too_long.trace("m"), -2);
    EXPECT_TRUE(catcher.drain().empty());
}

TEST(FileChannel, WritesLinesWithEmptyIdentityAndMode0644)
{
    TempDir dir;
    // With a usual mask of 022 a file created with 0666 would also end up as 0644; a zero mask
    // shows the mode that open was given.
    mode_t old = umask(0);
    {
        QV_TRACE t(dir.file("t.log").c_str());
        t.trace("a=", 1);
        EXPECT_EQ(t.trace("b"), 16);
        t.setEnabled(0);
        t.trace("hidden");
    }
    // The inner block has ended, so the channel has closed its file before the mode and content
    // are read.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.file("t.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string log = read_file(dir.file("t.log"));
    // "a=1" makes 12 + 2 spaces + 3 + newline = 18 bytes and "b" 16; a larger size would mean that
    // "hidden" got through.
    ASSERT_EQ(log.size(), 18u + 16u);
    EXPECT_EQ(log.substr(12, 6), "  a=1\n");
    EXPECT_EQ(log.substr(18 + 12), "  b\n");
}

TEST(FileChannel, DefaultIsEmptyLogInCurrentDirectory)
{
    TempDir dir;
    // A log from before is emptied.
    dir.write("qv_trace.log", "an old line\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    { QV_TRACE t; }
    EXPECT_EQ(chdir(cwd), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("qv_trace.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST(FileChannel, UncreatableFileGivesMinusOne)
{
    // With no open file fd stays -1, so trace takes the datagram branch, where sock is -1 too.
    QV_TRACE t("/nonexistent-dir/x.log");
    EXPECT_EQ(t.trace("m"), -1);
}

TEST(Registry, KeepsSixteenAndSwitchesThem)
{
    UdpCatcher catcher;
    QV_TRACE_ADMIN admin;
    std::vector<std::unique_ptr<QV_TRACE>> channels;
    for (int i = 0; i < 17; i++) {
        channels.emplace_back(new QV_TRACE(std::to_string(i).c_str(), "127.0.0.1", catcher.port()));
        admin.Register(channels.back().get());
    }
    admin.Register(nullptr);
    EXPECT_EQ(admin.getCount(), 16);
    // Which channels a line reaches the collector from.
    auto sending = [&] {
        for (auto& c : channels)
            c->trace("x");
        std::string ids;
        for (const std::string& d : catcher.drain())
            ids += d.substr(13, d.find(' ', 13) - 13) + " ";
        return ids;
    };

    admin.allowAll(0);
    // Channel 16 is the seventeenth and found the registry full, so allowAll does not reach it and
    // it goes on sending.
    EXPECT_EQ(sending(), "16 ");
    admin.allow(channels[3].get(), 1);
    EXPECT_EQ(admin.isAllowed(channels[3].get()), 1);
    EXPECT_EQ(admin.isAllowed(channels[4].get()), 0);
    EXPECT_EQ(sending(), "3 16 ");
    admin.allowAll(1);
    EXPECT_EQ(sending(), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 ");
}

} // namespace
