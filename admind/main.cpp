#include "admind.h"
#include "local.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void on_term(int)
{
    stopping = 1;
}

// Watches the list file's directory and the template's, so that a change
// made by hand reaches the page too.
static int watch(const admind_settings* s)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
    inotify_add_watch(fd, s->state, mask);
    inotify_add_watch(fd, s->sounds, mask);
    char dir[sizeof s->template_page];
    memcpy(dir, s->template_page, sizeof dir);
    char* slash = strrchr(dir, '/');
    if (slash != nullptr && slash != dir) {
        *slash = '\0';
        inotify_add_watch(fd, dir, mask);
    }
    return fd;
}

// Whether the events name a file other than this daemon's own temporary
// ones (which start with a dot) or the page it makes.
static bool relevant(int fd)
{
    bool any = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return any;
        for (char* p = buf; p < buf + n;) {
            inotify_event* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len == 0 || (ev->name[0] != '.' && strcmp(ev->name, "VxMaskeB.htm.new") != 0))
                any = true;
            p += sizeof *ev + ev->len;
        }
    }
}

int main(int argc, char** argv)
{
    admind_settings s;
    admind_defaults(&s);
    if (admind_options(&s, argc, argv) != 0)
        return 2;
    static admind ad;
    if (admind_open(&ad, &s) != 0)
        return 2;
    // The page is in line with the list before the first client is served;
    // a socket bound by hand is there only then. A change made meanwhile is
    // seen by the watch.
    int ino = watch(&s);
    admind_sync(&ad, true);
    int listen_fd = -1;
    if (sd_listen_fds(1) == 1) {
        listen_fd = SD_LISTEN_FDS_START;
    } else {
        listen_fd = local_listen(s.socket_path, SOCK_STREAM, 0660);
        if (listen_fd < 0) {
            fprintf(stderr, "quillhorn-admind: cannot bind %s: %s\n", s.socket_path,
                    strerror(errno));
            return 2;
        }
    }
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sd_notify(0, "READY=1");
    while (!stopping) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {ino, POLLIN, 0}};
        int r = poll(p, ino >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ino >= 0 && (p[1].revents & POLLIN)) {
            // A burst of changes (an editor's save, a copy) is taken in one.
            bool any = relevant(ino);
            usleep(100 * 1000);
            any = relevant(ino) || any;
            if (any)
                admind_sync(&ad, false);
        }
        if (p[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                admind_serve(&ad, fd);
                // A change made by hand while the request was served (an
                // upload takes a while) is taken in now; the daemon's own
                // changes are in line already, and a sync leaves them be.
                if (ino >= 0 && relevant(ino))
                    admind_sync(&ad, false);
            }
        }
    }
    return 0;
}
