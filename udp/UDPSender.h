#ifndef UDPSENDER_H
#define UDPSENDER_H

#include <stddef.h>

// Longest host name the sender and the trace channel accept; longer names are
// refused rather than cut, because a cut name is another host.
enum { UDP_HOST_MAX = 127 };

// Sends one datagram to host:port on sock, looking the host up afresh.
// Returns the bytes sent, -1 without a socket or when the send fails, -2 when
// the host cannot be resolved (a null or empty name included).
int udp_send_datagram(int sock, const char* host, int port, const char* data,
                      size_t len);

// A datagram socket bound to 127.0.0.1:port, close-on-exec, for the programs
// that take datagrams the handler sends. -2 when it cannot be made or bound;
// errno then says why.
int udp_bind_loopback(int port);

// Renders four address bytes in network order as dotted decimal into out,
// which holds at least 16 bytes.
void udp_render_ipv4(const unsigned char* addr, char* out);

// An IPv4 datagram socket, close-on-exec so that a started program does not
// inherit it; the negative result of socket() on failure.
int udp_open_socket();

class UDPSender {
public:
    UDPSender(const char* host, int port);
    ~UDPSender();
    UDPSender(const UDPSender&) = delete;
    UDPSender& operator=(const UDPSender&) = delete;

    int initialize(const char* host, int port);
    char* convert_binary_ip(char* addr);
    int UDP_send(const char* data, int len);
    int UDP_send(const char* text);

private:
    char host[UDP_HOST_MAX + 1];
    int port;
    int sock;
};

#endif
