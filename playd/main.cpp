#include "playd.h"

#include <stdio.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

// Takes the sockets systemd passes: the play socket, the stop port and, when
// the socket unit has it, the control socket. Returns their count, 0 when
// none were passed, -1 for any other set.
static int take_sockets(int* play_fd, int* stop_fd, int* control_fd)
{
    int n = sd_listen_fds(1);
    if (n <= 0)
        return n;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++) {
        int* slot = nullptr;
        if (sd_is_socket_unix(fd, SOCK_DGRAM, -1, nullptr, 0) > 0)
            slot = play_fd;
        else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_DGRAM, -1, 0) > 0)
            slot = stop_fd;
        else if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) > 0)
            slot = control_fd;
        if (slot == nullptr || *slot >= 0)
            return -1;
        *slot = fd;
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
    int control_fd = -1;
    int n = take_sockets(&play_fd, &stop_fd, &control_fd);
    if (n < 0) {
        fprintf(stderr, "quillhorn-playd: the passed sockets are not one Unix "
                        "and one UDP datagram socket and at most one listening "
                        "Unix sequential-packet socket\n");
        return 1;
    }
    if (n == 0 && playd_bind(&cfg, &play_fd, &stop_fd, err, sizeof err) != 0) {
        fprintf(stderr, "quillhorn-playd: %s\n", err);
        return 1;
    }
    // Without its control socket the daemon still plays.
    bool own_control = false;
    if (control_fd < 0) {
        control_fd = playd_bind_control(cfg.control, err, sizeof err);
        if (control_fd < 0)
            fprintf(stderr, "quillhorn-playd: control socket: %s\n", err);
        own_control = control_fd >= 0;
    }
    return playd_run(&cfg, play_fd, stop_fd, control_fd, n == 0, own_control);
}
