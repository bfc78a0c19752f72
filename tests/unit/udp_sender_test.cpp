/*
 * Checks the sending side on loopback: the bytes and result of a send, the refusal of names that
 * are too long or do not resolve, and the address used when a name has several. Catchers receive
 * the datagrams, and a drain after the refusals shows that nothing was sent.
 */
#include "UDPSender.h"
#include "udp_catcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Bytes from 128 up are the point: read as signed char, {128, 9, 100, 199} would come out as
// -128.9.100.-57.
TEST(ConvertBinaryIp, RendersEachByteUnsigned)
{
    struct Case {
        unsigned char bytes[4];
        const char* text;
    } cases[] = {
        {{10, 0, 0, 255}, "10.0.0.255"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{128, 9, 100, 199}, "128.9.100.199"},
    };
    UDPSender s("localhost", 9);
    for (Case& c : cases)
        EXPECT_STREQ(s.convert_binary_ip(reinterpret_cast<char*>(c.bytes)), c.text);
}

TEST(UDPSender, TextFormSendsTheBytesWithoutTerminator)
{
    UdpCatcher catcher;
    UDPSender s("localhost", catcher.port());
    EXPECT_EQ(s.UDP_send("STOP"), 4);
    std::string got;
    ASSERT_TRUE(catcher.receive(&got, 2000));
    EXPECT_EQ(got, "STOP");
    EXPECT_EQ(s.UDP_send("ab\0cd", 5), 5);
    ASSERT_TRUE(catcher.receive(&got, 2000));
    // Needs the explicit length; without it the string would stop at the zero byte and hold only
    // "ab".
    EXPECT_EQ(got, std::string("ab\0cd", 5));
}

TEST(UDPSender, UnresolvableOrOverlongHostSendsNothing)
{
    UdpCatcher catcher;
    UDPSender bad("no-such-host.invalid", catcher.port());
    EXPECT_EQ(bad.UDP_send("x"), -2);

    // 127 characters fit; 128 are refused rather than cut to another name.
    std::string fits(127, 'h');
    std::string too_long(128, 'h');
    UDPSender a("localhost", catcher.port());
    EXPECT_EQ(a.initialize(fits.c_str(), catcher.port()), 0);
    EXPECT_EQ(a.initialize(too_long.c_str(), catcher.port()), -2);
    // After a refused name the sender does not fall back to the localhost it was built with.
    EXPECT_EQ(a.UDP_send("x"), -2);
    EXPECT_EQ(a.initialize(nullptr, catcher.port()), -2);
    EXPECT_EQ(a.UDP_send("x"), -2);
    EXPECT_TRUE(catcher.drain().empty());
}

TEST(UdpSendDatagram, NoSocketIsMinusOne)
{
    // The host is an ordinary one, so -1 stands for the missing socket and stays distinct from the
    // -2 of a failed lookup.
    EXPECT_EQ(udp_send_datagram(-1, "localhost", 9, "x", 1), -1);
}

// A name listed twice in the hosts file: the datagram goes to the last
// address. Needs a hosts file of its own, so a private mount namespace.
TEST(UdpSendDatagram, LastAddressOfSeveralIsUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace with its own hosts file";
    UdpCatcher first(0, "127.0.0.2");
    ASSERT_TRUE(first.ok());
    // Both catchers share one port number, so only the choice of address decides which of them
    // receives.
    UdpCatcher last(first.port(), "127.0.0.3");
    ASSERT_TRUE(last.ok());

    char hosts[] = "/tmp/qhhostsXXXXXX";
    int hfd = mkstemp(hosts);
    ASSERT_GE(hfd, 0);
    std::string text = "127.0.0.2 qhmulti\n127.0.0.3 qhmulti\n";
    ASSERT_EQ(write(hfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(hfd);

    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        UDPSender s("qhmulti", first.port());
        _exit(s.UDP_send("multi") == 5 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Removed before the checks below, which may leave the test early.
    unlink(hosts);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string got;
    EXPECT_TRUE(last.receive(&got, 2000));
    EXPECT_EQ(got, "multi");
    EXPECT_TRUE(first.drain().empty());
}

} // namespace
