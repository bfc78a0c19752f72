#include "local.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static bool address(const char* path, sockaddr_un* un)
{
    memset(un, 0, sizeof *un);
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof un->sun_path)
        return false;
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, path, n + 1);
    return true;
}

int local_connect(const char* path, int type, int seconds)
{
    sockaddr_un un;
    if (!address(path, &un))
        return -1;
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    timeval limit = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -2;
    }
    return fd;
}

int local_listen(const char* path, int type, mode_t mode)
{
    sockaddr_un un;
    if (!address(path, &un))
        return -1;
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    unlink(path);
    // The mode holds from the bind on: no window with a wider one.
    mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    int r = bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    umask(old);
    if (r != 0 || listen(fd, 16) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -2;
    }
    return fd;
}
