/*
 * Gives a test a bound IPv4 datagram socket to send from and collect on. The constructor stores
 * the descriptor in fd_ only once bind has succeeded, so -1 marks a failed set-up, and receiving
 * and sending then return false without touching a socket. receive and drain both go through
 * receive_from, which takes one datagram per call.
 */
#include "udp_catcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

UdpCatcher::UdpCatcher(int port, const char* address) : fd_(-1), port_(port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a UDP socket: " << strerror(errno);
        return;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = inet_addr(address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind UDP port " << address << ":" << port << ": "
                      << strerror(errno)
                      << " (is a demo or another test using it?)";
        close(fd);
        return;
    }
    // With port 0 the kernel picks the port at bind, so the number is read back for port() to
    // report.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Asks for 1,048,576 bytes, so that a burst can queue between reads. The result is not
    // checked, as the socket works with a smaller buffer too.
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fd_ = fd;
}

UdpCatcher::~UdpCatcher()
{
    if (fd_ >= 0)
        close(fd_);
}

bool UdpCatcher::receive(std::string* out, int timeout_ms)
{
    return receive_from(out, nullptr, timeout_ms);
}

bool UdpCatcher::receive_from(std::string* out, struct sockaddr_in* from, int timeout_ms)
{
    if (fd_ < 0)
        return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    socklen_t len = sizeof *from;
    // MSG_DONTWAIT keeps the timeout honest: Linux may drop a datagram after poll has reported it,
    // and a plain recvfrom would then block.
    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(from),
                         from != nullptr ? &len : nullptr);
    if (n < 0)
        return false;
    // An empty datagram (n of 0) counts as received and yields an empty string.
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

bool UdpCatcher::send_to(const std::string& data, const struct sockaddr_in& to)
{
    return fd_ >= 0 && sendto(fd_, data.data(), data.size(), 0,
                              reinterpret_cast<const struct sockaddr*>(&to),
                              sizeof to) == static_cast<ssize_t>(data.size());
}

std::vector<std::string> UdpCatcher::drain()
{
    std::vector<std::string> got;
    std::string d;
    while (receive(&d, 0))
        got.push_back(d);
    return got;
}
