#include "play.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int play_request(const char* socket_path, const char* file, int* err)
{
    *err = EINVAL;
    sockaddr_un un = {};
    size_t len = strlen(socket_path);
    if (len >= sizeof un.sun_path)
        return -1;
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, socket_path, len + 1);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -2;
    }
    // A daemon that is gone is reported at once. One whose queue is full
    // after a burst of presses is waited for, a while: it empties the queue
    // in far less, and one that does not is stuck.
    timeval limit = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssize_t n = sendto(fd, file, strlen(file), 0,
                       reinterpret_cast<sockaddr*>(&un), sizeof un);
    *err = errno;
    close(fd);
    return n < 0 ? -2 : 0;
}
