#include "playd.h"

#include <stdio.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

// Takes the sockets systemd passes, or binds them when started by hand.
static int take_sockets(int* play_fd, int* stop_fd)
{
    int n = sd_listen_fds(1);
    if (n <= 0)
        return n;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++) {
        if (sd_is_socket_unix(fd, SOCK_DGRAM, -1, nullptr, 0) > 0)
            *play_fd = fd;
        else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_DGRAM, -1, 0) > 0)
            *stop_fd = fd;
        else
            return -1;
    }
    return *play_fd >= 0 && *stop_fd >= 0 ? n : -1;
}

int main(int argc, char** argv)
{
    playd_config cfg;
    char err[PATH_MAX + 256];
    if (playd_configure(argc, argv, &cfg, err, sizeof err) != 0) {
        fprintf(stderr, "quillhorn-playd: %s\n", err);
        return 2;
    }
    int play_fd = -1;
    int stop_fd = -1;
    int n = take_sockets(&play_fd, &stop_fd);
    if (n < 0) {
        fprintf(stderr, "quillhorn-playd: the passed sockets are not one "
                        "Unix and one UDP datagram socket\n");
        return 1;
    }
    if (n == 0 && playd_bind(&cfg, &play_fd, &stop_fd, err, sizeof err) != 0) {
        fprintf(stderr, "quillhorn-playd: %s\n", err);
        return 1;
    }
    return playd_run(&cfg, play_fd, stop_fd, n == 0);
}
