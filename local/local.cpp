/*
 * Opens local sockets for a client or a server and sends whole buffers over them. Both openers
 * take address and descriptor from one helper and pass its negative codes on.
 */
#include "local.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// A socket of the type and the address of path; -1 for a path that does
// not fit, -2 without a socket.
static int open_socket(const char* path, int type, sockaddr_un* un)
{
    memset(un, 0, sizeof *un);
    size_t n = strlen(path);
    // The NUL has to fit as well: a cut path would name another socket.
    if (n == 0 || n >= sizeof un->sun_path)
        return -1;
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, path, n + 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    return fd < 0 ? -2 : fd;
}

static int fail_closing(int fd)
{
    // close may change errno, which callers of local_listen read for the cause.
    int saved = errno;
    close(fd);
    errno = saved;
    return -2;
}

int local_connect(const char* path, int type, int seconds)
{
    sockaddr_un un;
    int fd = open_socket(path, type, &un);
    if (fd < 0)
        return fd;
    timeval limit = {seconds, 0};
    // Set before connect, as the send timeout bounds the wait in there too.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0)
        return fail_closing(fd);
    return fd;
}

int local_listen(const char* path, int type, mode_t mode)
{
    sockaddr_un un;
    int fd = open_socket(path, type, &un);
    if (fd < 0)
        return fd;
    // bind fails on a name that exists, even when nobody listens on it.
    unlink(path);
    // The mode holds from the bind on: no window with a wider one.
    mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    int r = bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    umask(old);
    if (r != 0 || listen(fd, 16) != 0)
        return fail_closing(fd);
    return fd;
}

bool local_send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        // send may take fewer bytes than offered; the loop goes on after them.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
