/*
 * Receives datagrams and hands them on as escaped lines. traced_bind gets the socket and words the
 * error; traced_run then loops over recv, escape_text and emit, with two buffers allocated once
 * and reused for each datagram.
 */
#include "traced.h"

#include "UDPSender.h"
#include "escape.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// The largest UDP payload.
static const size_t max_datagram = 65535;

int traced_bind(int port, char* err, size_t errsize)
{
    int fd = udp_bind_loopback(port);
    if (fd < 0)
        snprintf(err, errsize, "127.0.0.1 port %d: %s", port, strerror(errno));
    return fd;
}

int traced_run(int fd, traced_emit emit, void* ctx)
{
    char* buf = static_cast<char*>(malloc(max_datagram));
    char* line = static_cast<char*>(malloc(ESCAPE_SIZE(max_datagram)));
    // Stays -1 if either allocation failed, since the loop is then never entered.
    int rc = -1;
    while (buf != nullptr && line != nullptr) {
        ssize_t n = recv(fd, buf, max_datagram, 0);
        // A signal during recv is not a socket failure, so the wait starts again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -2;
            break;
        }
        size_t len = static_cast<size_t>(n);
        // Just one line feed goes: "a\n\n" is cut from 3 bytes to 2. The length test keeps an
        // empty datagram from reading before buf.
        if (len > 0 && buf[len - 1] == '\n')
            len--;
        long k = escape_text(buf, len, line, ESCAPE_SIZE(max_datagram));
        if (k >= 0)
            emit(line, static_cast<size_t>(k), ctx);
    }
    free(line);
    free(buf);
    return rc;
}
