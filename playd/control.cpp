/*
 * Answers text requests from local programs over a listening socket and a fixed table of
 * connections. control_poll_fds lists the open descriptors and control_serve takes the poll
 * results back: a new peer is checked by its credentials before it gets a slot, and a readable
 * connection has one packet read, passed to control_answer and replied to. Packets are read and
 * sent without waiting, so a slow peer cannot hold up the caller.
 */
#include "control.h"

#include "playd_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// A slot of -1 is free, and the other functions rely on that, so this runs before them.
void control_init(control* c, int listen_fd, player* pl)
{
    c->listen_fd = listen_fd;
    for (int& fd : c->conn)
        fd = -1;
    c->pl = pl;
}

int control_poll_fds(control* c, pollfd* fds, int max)
{
    int n = 0;
    if (c->listen_fd >= 0 && n < max)
        fds[n++] = {c->listen_fd, POLLIN, 0};
    for (int fd : c->conn)
        if (fd >= 0 && n < max)
            fds[n++] = {fd, POLLIN, 0};
    return n;
}

// Root, the daemon's own user, and members of its group.
static bool allowed(int fd)
{
    ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid())
        return true;
    // SO_PEERCRED gives only the peer's main group, so the supplementary ones are asked for
    // separately. A peer with more than 64 makes the call fail and is refused.
    gid_t groups[64];
    len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0)
        return false;
    for (size_t i = 0; i < len / sizeof(gid_t); i++)
        if (groups[i] == getegid())
            return true;
    return false;
}

static void accept_one(control* c)
{
    int fd =
        accept4(c->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (!allowed(fd)) {
        close(fd);
        return;
    }
    for (int& slot : c->conn)
        if (slot < 0) {
            slot = fd;
            return;
        }
    // With the table full the connection is accepted all the same; left in the queue it would keep
    // the listening socket readable and wake the poll repeatedly.
    close(fd);
}

static void serve_one(control* c, int* slot)
{
    char req[PATH_MAX + 16];
    ssize_t n = recv(*slot, req, sizeof req - 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close(*slot);
        *slot = -1;
        return;
    }
    char reply[ESCAPE_SIZE_PATH + 64];
    size_t len =
        control_answer(c->pl, req, static_cast<size_t>(n), reply, sizeof reply);
    // A full send buffer counts as a failure too, so a peer that does not read its replies loses
    // the connection.
    if (send(*slot, reply, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        close(*slot);
        *slot = -1;
    }
}

void control_serve(control* c, const pollfd* fds, int n)
{
    for (int i = 0; i < n; i++) {
        if (fds[i].revents == 0)
            continue;
        // control_poll_fds lists the listening socket first, so a new connection is accepted
        // before this round closes an old one and cannot reuse the number of an entry still to
        // come.
        if (fds[i].fd == c->listen_fd) {
            accept_one(c);
            continue;
        }
        for (int& slot : c->conn)
            if (slot == fds[i].fd)
                serve_one(c, &slot);
    }
}

void control_close(control* c)
{
    for (int& fd : c->conn)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    if (c->listen_fd >= 0)
        close(c->listen_fd);
    c->listen_fd = -1;
}

int gain_file_read(const char* path, double* db)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? -1 : -2;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -2;
    buf[n] = '\0';
    if (buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    return playd_parse_gain(buf, db) == 0 ? 0 : -2;
}

int gain_file_write(const char* path, double db)
{
    char tmp[PATH_MAX];
    // The temporary file sits beside the target, since rename works only within one filesystem.
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >=
        static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return -2;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -2;
    char line[32];
    int len = snprintf(line, sizeof line, "%.1f\n", db);
    // The data is flushed before the rename, so that a crash does not leave an empty file under
    // the real name.
    bool ok =
        write(fd, line, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    // close and unlink may change errno, which the caller reads for the reason.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp, path) == 0)
        return 0;
    if (ok)
        saved = errno;
    unlink(tmp);
    errno = saved;
    return -2;
}

static size_t reply_text(char* reply, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

static size_t reply_text(char* reply, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(reply, size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // vsnprintf returns the length the whole text needed, so a cut reply is counted as what fits:
    // 100 needed in a size of 64 gives 63. size must not be zero.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Rounds half away from zero before saving: -3.26 becomes -32.6, then -33.1, which the cast cuts
// to -33, giving -3.3.
static size_t answer_gain(player* pl, const char* arg, char* reply, size_t size)
{
    double db;
    if (playd_parse_gain(arg, &db) != 0)
        return reply_text(reply, size, "error gain out of range");
    // One decimal, as it is shown and stored.
    db = static_cast<double>(
             static_cast<long long>(db * 10.0 + (db < 0 ? -0.5 : 0.5))) /
         10.0;
    if (gain_file_write(pl->cfg->gain_file, db) != 0) {
        playd_log("gain file %s: %s", pl->cfg->gain_file, strerror(errno));
        return reply_text(reply, size, "error gain not saved: %s",
                          strerror(errno));
    }
    // Reached only once the file is saved, so a failed save leaves the running gain as it was.
    pl->cfg->gain_db = db;
    pl->gain.target = gain_linear(db);
    playd_log("gain %.1f dB", db);
    return reply_text(reply, size, "gain %.1f", db);
}

static size_t answer_probe(player* pl, const char* name, char* reply,
                           size_t size)
{
    const char* rel = name;
    size_t len = strlen(pl->cfg->sounds);
    // The slash test keeps /a/sounds2/x from matching the directory /a/sounds, while /a/sounds/x
    // becomes x.
    if (strncmp(name, pl->cfg->sounds, len) == 0 && name[len] == '/')
        rel = name + len + 1;
    char why[256];
    int fd =
        rel[0] == '\0' ? -1 : sound_open_file(pl->dirfd, rel, why, sizeof why);
    if (rel[0] == '\0')
        snprintf(why, sizeof why, "empty");
    sound s;
    if (fd < 0 || sound_open_fd(&pl->lib, fd, &s, why, sizeof why) != 0)
        return reply_text(reply, size, "error %s", why);
    size_t n = reply_text(
        reply, size, "ok %s %d %d %lld", sound_format_name(&s), s.info.channels,
        s.info.samplerate, static_cast<long long>(s.info.frames));
    sound_close(&s);
    return n;
}

size_t control_answer(player* pl, const char* req, size_t n, char* reply,
                      size_t size)
{
    char text[PATH_MAX + 16];
    // A zero byte is refused because the string comparisons below would stop at it and ignore the
    // rest.
    if (n >= sizeof text || memchr(req, '\0', n) != nullptr)
        return reply_text(reply, size, "error unknown request");
    memcpy(text, req, n);
    text[n] = '\0';
    if (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    if (strcmp(text, "status") == 0) {
        if (pl->state != PLAY_SOUND && pl->state != PLAY_DRAIN &&
            pl->state != PLAY_COMMAND)
            return reply_text(reply, size, "idle");
        char e[ESCAPE_SIZE_PATH];
        // A command has no total to report, so -1 is sent in its place.
        long long total =
            pl->state == PLAY_COMMAND ? -1 : sound_total_ms(&pl->snd);
        return reply_text(
            reply, size, "playing %lld %lld %s", playd_now_ms() - pl->started,
            total, playd_escaped(pl->name, strlen(pl->name), e, sizeof e));
    }
    if (strcmp(text, "gain") == 0)
        return reply_text(reply, size, "gain %.1f", pl->cfg->gain_db);
    if (strncmp(text, "gain ", 5) == 0)
        return answer_gain(pl, text + 5, reply, size);
    if (strncmp(text, "probe ", 6) == 0)
        return answer_probe(pl, text + 6, reply, size);
    return reply_text(reply, size, "error unknown request");
}
