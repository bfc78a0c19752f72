#include "play.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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
    // Never wait: a daemon that is gone or does not keep up is reported at
    // once, and the handler's side ends.
    ssize_t n = sendto(fd, file, strlen(file), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&un), sizeof un);
    *err = errno;
    close(fd);
    return n < 0 ? -2 : 0;
}
