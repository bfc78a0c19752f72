#include "playd.h"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

// libsystemd, loaded for taking the sockets alone: it and the libraries it
// pulls in would stay mapped in the idle daemon otherwise.
struct systemd_lib {
    void* h;
    decltype(&sd_listen_fds) listen_fds;
    decltype(&sd_is_socket_unix) is_socket_unix;
    decltype(&sd_is_socket_inet) is_socket_inet;
};

static bool load_systemd(systemd_lib* sd)
{
    sd->h = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (sd->h == nullptr) {
        fprintf(stderr, "quillhorn-playd: %s\n", dlerror());
        return false;
    }
    sd->listen_fds = reinterpret_cast<decltype(sd->listen_fds)>(
        dlsym(sd->h, "sd_listen_fds"));
    sd->is_socket_unix = reinterpret_cast<decltype(sd->is_socket_unix)>(
        dlsym(sd->h, "sd_is_socket_unix"));
    sd->is_socket_inet = reinterpret_cast<decltype(sd->is_socket_inet)>(
        dlsym(sd->h, "sd_is_socket_inet"));
    if (sd->listen_fds != nullptr && sd->is_socket_unix != nullptr &&
        sd->is_socket_inet != nullptr)
        return true;
    fprintf(stderr, "quillhorn-playd: libsystemd lacks sd_listen_fds or "
                    "sd_is_socket\n");
    dlclose(sd->h);
    return false;
}

// Takes the sockets systemd passes: the play socket, the stop port and, when
// the socket unit has it, the control socket. Returns their count, 0 when
// none were passed, -1 for any other set.
static int take_sockets(const systemd_lib* sd, int* play_fd, int* stop_fd,
                        int* control_fd)
{
    int n = sd->listen_fds(1);
    if (n <= 0)
        return n;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; fd++) {
        int* slot = nullptr;
        if (sd->is_socket_unix(fd, SOCK_DGRAM, -1, nullptr, 0) > 0)
            slot = play_fd;
        else if (sd->is_socket_inet(fd, AF_UNSPEC, SOCK_DGRAM, -1, 0) > 0)
            slot = stop_fd;
        else if (sd->is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) > 0)
            slot = control_fd;
        if (slot == nullptr || *slot >= 0)
            return -1;
        *slot = fd;
    }
    return *play_fd >= 0 && *stop_fd >= 0 ? n : -1;
}

// Configuration and sockets, with the error text's buffer in a frame that
// ends before the daemon runs.
[[gnu::noinline]] static int start(int argc, char** argv, playd_config* cfg,
                                   int fds[3], bool* own_socket,
                                   bool* own_control)
{
    char err[PATH_MAX + 256];
    if (playd_configure(argc, argv, cfg, err, sizeof err) != 0) {
        fprintf(stderr, "quillhorn-playd: %s\n", err);
        return 2;
    }
    systemd_lib sd;
    if (!load_systemd(&sd))
        return 1;
    int n = take_sockets(&sd, &fds[0], &fds[1], &fds[2]);
    dlclose(sd.h);
    if (n < 0) {
        fprintf(stderr, "quillhorn-playd: the passed sockets are not one Unix "
                        "and one UDP datagram socket and at most one listening "
                        "Unix sequential-packet socket\n");
        return 1;
    }
    if (n == 0 && playd_bind(cfg, &fds[0], &fds[1], err, sizeof err) != 0) {
        fprintf(stderr, "quillhorn-playd: %s\n", err);
        return 1;
    }
    *own_socket = n == 0;
    // Without its control socket the daemon still plays.
    *own_control = false;
    if (fds[2] < 0) {
        fds[2] = playd_bind_control(cfg->control, err, sizeof err);
        if (fds[2] < 0)
            fprintf(stderr, "quillhorn-playd: control socket: %s\n", err);
        *own_control = fds[2] >= 0;
    }
    return 0;
}

int main(int argc, char** argv)
{
    playd_config cfg;
    int fds[3] = {-1, -1, -1};
    bool own_socket = false;
    bool own_control = false;
    int rc = start(argc, argv, &cfg, fds, &own_socket, &own_control);
    if (rc != 0)
        return rc;
    return playd_run(&cfg, fds[0], fds[1], fds[2], own_socket, own_control);
}
