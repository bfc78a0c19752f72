#ifndef QH_UDP_CATCHER_H
#define QH_UDP_CATCHER_H

#include <netinet/in.h>

#include <string>
#include <vector>

// A datagram socket bound on 127.0.0.1 that collects what arrives.
class UdpCatcher {
public:
    // Port 0 takes an ephemeral port. A port that cannot be bound is a test
    // failure naming the port.
    explicit UdpCatcher(int port = 0, const char* address = "127.0.0.1");
    ~UdpCatcher();
    UdpCatcher(const UdpCatcher&) = delete;
    UdpCatcher& operator=(const UdpCatcher&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // Everything already queued, without waiting.
    std::vector<std::string> drain();
    // One datagram, waiting up to timeout_ms; false when none came.
    bool receive(std::string* out, int timeout_ms);

    // The same, with the sender's address when from is not null.
    bool receive_from(std::string* out, struct sockaddr_in* from, int timeout_ms);
    bool send_to(const std::string& data, const struct sockaddr_in& to);

private:
    int fd_;
    int port_;
};

#endif
