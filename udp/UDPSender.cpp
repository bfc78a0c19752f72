/*
 * Makes IPv4 UDP sockets and sends datagrams to a host given by name. A UDPSender holds the host,
 * port and socket that initialize set; both UDP_send forms end in udp_send_datagram, which
 * resolves the name, renders the address as text and parses that text back for sendto.
 * udp_bind_loopback stands apart and makes a receiving socket.
 */
#include "UDPSender.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int udp_open_socket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// Writes v without leading zeros and returns the position after the last digit, with no NUL. v
// must be below 1000 for the first digit to be valid. For 105 it writes 1, then 10 % 10 = 0, then
// 5.
static char* put_decimal(char* p, unsigned v)
{
    if (v >= 100)
        *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10)
        *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

void udp_render_ipv4(const unsigned char* addr, char* out)
{
    char* p = out;
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            *p++ = '.';
        p = put_decimal(p, addr[i]);
    }
    *p = '\0';
}

int udp_send_datagram(int sock, const char* host, int port, const char* data,
                      size_t len)
{
    if (sock == -1)
        return -1;
    if (host == nullptr || host[0] == '\0')
        return -2;

    // Looked up for every datagram: the collector's address may change while
    // a long-lived channel is in use.
    struct hostent* he = gethostbyname(host);
    // The renderer reads four bytes per address, so any other family or length is turned away
    // first.
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4)
        return -2;

    // The last address of the list is the one used.
    char text[32] = "";
    for (char** a = he->h_addr_list; *a != nullptr; a++)
        udp_render_ipv4(reinterpret_cast<const unsigned char*>(*a), text);
    // Still empty only if the address list had no entries.
    if (text[0] == '\0')
        return -2;

    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = inet_addr(text);

    ssize_t n =
        sendto(sock, data, len, 0,
               reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
    return n < 0 ? -1 : static_cast<int>(n);
}

UDPSender::UDPSender(const char* host_, int port_)
{
    // The result is dropped here; a failed setup shows up as a negative result from UDP_send.
    initialize(host_, port_);
}

UDPSender::~UDPSender()
{
    if (sock != -1)
        close(sock);
}

int UDPSender::initialize(const char* host_, int port_)
{
    int result = 0;

    sock = -1;
    // A refused name leaves the host empty, which every send reports as
    // unresolvable.
    host[0] = '\0';
    if (host_ != nullptr && strlen(host_) <= UDP_HOST_MAX)
        memcpy(host, host_, strlen(host_) + 1);
    else
        result = -2;
    port = port_;
    sock = udp_open_socket();
    // The destructor and udp_send_datagram test for exactly -1, so any failure is stored as that
    // value.
    if (sock < 0) {
        sock = -1;
        result = -2;
    }
    return result;
}

char* UDPSender::convert_binary_ip(char* addr)
{
    // One buffer serves all senders: the next call overwrites the text returned before.
    static char text[32];

    udp_render_ipv4(reinterpret_cast<const unsigned char*>(addr), text);
    return text;
}

int UDPSender::UDP_send(const char* data, int len)
{
    // A negative len would turn into a huge size_t in the cast below.
    if (data == nullptr || len < 0)
        return -1;
    return udp_send_datagram(sock, host, port, data, static_cast<size_t>(len));
}

int UDPSender::UDP_send(const char* text)
{
    if (text == nullptr)
        return -1;
    return UDP_send(text, static_cast<int>(strlen(text)));
}

int udp_bind_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        // close may change errno, which traced_bind reads for its message, so the value from bind
        // is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -2;
    }
    return fd;
}
