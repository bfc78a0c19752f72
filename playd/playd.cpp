#include "playd.h"

#include "escape.h"
#include "UDPSender.h"
#include "qh_spawn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Raw settings as read, before they are checked and resolved.
struct settings {
    char sounds[PATH_MAX];
    char command[sizeof(playd_config::command)];
    char socket[PATH_MAX];
    char stop_port[16];
};

// The sound that is playing: its command's pid, also its process group.
struct player {
    pid_t pid;
    char file[PATH_MAX];
};

static void logline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One write per line, so that lines from the daemon never interleave.
static void logline(const char* fmt, ...)
{
    char line[ESCAPE_SIZE(PATH_MAX) + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    ssize_t rc = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)rc;
}

static void fail(char* err, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

static void fail(char* err, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

static int copy_value(char* dst, size_t size, const char* value)
{
    size_t n = strnlen(value, size);
    if (n == size)
        return -1;
    memcpy(dst, value, n + 1);
    return 0;
}

// Stores one setting by its name; the file and the options share the names.
static int set_value(settings* s, const char* key, const char* value,
                     const char* where, char* err, size_t errsize)
{
    char* dst;
    size_t size;
    if (strcmp(key, "sounds") == 0) {
        dst = s->sounds;
        size = sizeof s->sounds;
    } else if (strcmp(key, "command") == 0) {
        dst = s->command;
        size = sizeof s->command;
    } else if (strcmp(key, "socket") == 0) {
        dst = s->socket;
        size = sizeof s->socket;
    } else if (strcmp(key, "stop-port") == 0) {
        dst = s->stop_port;
        size = sizeof s->stop_port;
    } else {
        fail(err, errsize, "%s: unknown setting \"%s\"", where, key);
        return -1;
    }
    if (copy_value(dst, size, value) != 0) {
        fail(err, errsize, "%s: the value of %s is too long", where, key);
        return -1;
    }
    return 0;
}

static char* trim(char* s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' ||
                     s[n - 1] == '\r'))
        s[--n] = '\0';
    return s;
}

// Lines "key = value"; blank lines and lines starting with "#" are skipped.
static int read_file(settings* s, const char* path, bool must_exist, char* err,
                     size_t errsize)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        if (errno == ENOENT && !must_exist)
            return 0;
        fail(err, errsize, "%s: %s", path, strerror(errno));
        return -1;
    }
    char line[2048];
    char where[PATH_MAX + 32];
    int lineno = 0;
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        snprintf(where, sizeof where, "%s:%d", path, lineno);
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n' && !feof(f)) {
            fail(err, errsize, "%s: line too long", where);
            rc = -1;
            break;
        }
        char* t = trim(line);
        if (*t == '\0' || *t == '#')
            continue;
        char* eq = strchr(t, '=');
        if (eq == nullptr) {
            fail(err, errsize, "%s: expected \"key = value\"", where);
            rc = -1;
            break;
        }
        *eq = '\0';
        rc = set_value(s, trim(t), trim(eq + 1), where, err, errsize);
    }
    if (rc == 0 && ferror(f)) {
        fail(err, errsize, "%s: %s", path, strerror(errno));
        rc = -1;
    }
    fclose(f);
    return rc;
}

// Splits the command on blanks into cfg->argv, leaving room for the file.
static int split_command(playd_config* cfg, const char* command, char* err,
                         size_t errsize)
{
    memcpy(cfg->command, command, sizeof cfg->command);
    cfg->words = 0;
    char* p = cfg->command;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (*p == '\0')
            break;
        if (cfg->words == PLAYD_MAX_WORDS) {
            fail(err, errsize, "command: more than %d words", PLAYD_MAX_WORDS);
            return -1;
        }
        cfg->argv[cfg->words++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
    }
    if (cfg->words == 0 || cfg->argv[0][0] != '/') {
        fail(err, errsize,
             "command: \"%s\" does not start with an absolute path", command);
        return -1;
    }
    cfg->argv[cfg->words] = nullptr;
    cfg->argv[cfg->words + 1] = nullptr;
    return 0;
}

static int check(const settings* s, playd_config* cfg, char* err,
                 size_t errsize)
{
    if (s->sounds[0] != '/') {
        fail(err, errsize, "sounds: \"%s\" is not an absolute path", s->sounds);
        return -1;
    }
    struct stat st;
    if (realpath(s->sounds, cfg->sounds) == nullptr ||
        stat(cfg->sounds, &st) != 0) {
        fail(err, errsize, "sounds: %s: %s", s->sounds, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(err, errsize, "sounds: %s is not a directory", s->sounds);
        return -1;
    }
    if (split_command(cfg, s->command, err, errsize) != 0)
        return -1;
    if (s->socket[0] != '/' ||
        copy_value(cfg->socket, sizeof cfg->socket, s->socket) != 0) {
        fail(err, errsize,
             "socket: \"%s\" is not an absolute path of at most %zu bytes",
             s->socket, sizeof cfg->socket - 1);
        return -1;
    }
    char* end;
    errno = 0;
    long port = strtol(s->stop_port, &end, 10);
    if (s->stop_port[0] < '0' || s->stop_port[0] > '9' || *end != '\0' ||
        errno != 0 || port < 1 || port > 65535) {
        fail(err, errsize, "stop-port: \"%s\" is not a port from 1 to 65535",
             s->stop_port);
        return -1;
    }
    cfg->stop_port = static_cast<int>(port);
    return 0;
}

int playd_configure(int argc, char* const argv[], playd_config* cfg, char* err,
                    size_t errsize)
{
    static const char config_opt[] = "--config=";
    settings s;
    memset(&s, 0, sizeof s);
    memset(cfg, 0, sizeof *cfg);
    if (copy_value(s.sounds, sizeof s.sounds, QUILLHORN_SOUNDS_DIR) != 0 ||
        copy_value(s.command, sizeof s.command, QUILLHORN_PLAYD_COMMAND) != 0 ||
        copy_value(s.socket, sizeof s.socket, QUILLHORN_PLAYD_SOCKET) != 0 ||
        copy_value(s.stop_port, sizeof s.stop_port, "9515") != 0) {
        fail(err, errsize, "a built-in setting is too long");
        return -1;
    }

    const char* config = QUILLHORN_PLAYD_CONFIG;
    bool given = false;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], config_opt, sizeof config_opt - 1) == 0) {
            config = argv[i] + sizeof config_opt - 1;
            given = true;
        }
    if (read_file(&s, config, given, err, errsize) != 0)
        return -1;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* eq = strchr(a, '=');
        if (strncmp(a, config_opt, sizeof config_opt - 1) == 0)
            continue;
        if (strncmp(a, "--", 2) != 0 || eq == nullptr || eq - a > 32) {
            fail(err, errsize, "unknown option \"%s\"", a);
            return -1;
        }
        char key[40];
        memcpy(key, a + 2, static_cast<size_t>(eq - a - 2));
        key[eq - a - 2] = '\0';
        if (set_value(&s, key, eq + 1, "option", err, errsize) != 0)
            return -1;
    }
    return check(&s, cfg, err, errsize);
}

int playd_bind(const playd_config* cfg, int* play_fd, int* stop_fd, char* err,
               size_t errsize)
{
    // The stop port first: when another daemon holds it, its play socket
    // stays untouched.
    int u = udp_bind_loopback(cfg->stop_port);
    if (u < 0) {
        fail(err, errsize, "127.0.0.1 port %d: %s", cfg->stop_port,
             strerror(errno));
        return -2;
    }

    int p = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p < 0) {
        fail(err, errsize, "play socket: %s", strerror(errno));
        close(u);
        return -2;
    }
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, cfg->socket, strlen(cfg->socket) + 1);
    // A socket left behind by a daemon that died goes; anything else at the
    // path stays and the bind fails.
    struct stat st;
    if (lstat(cfg->socket, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(cfg->socket);
    // Only the owner and the group may send requests.
    mode_t old = umask(0117);
    int rc = bind(p, reinterpret_cast<sockaddr*>(&un), sizeof un);
    umask(old);
    if (rc != 0) {
        fail(err, errsize, "%s: %s", cfg->socket, strerror(errno));
        close(p);
        close(u);
        return -2;
    }
    *play_fd = p;
    *stop_fd = u;
    return 0;
}

static const char* escaped(const char* s, char* buf, size_t size)
{
    escape_text(s, strlen(s), buf, size);
    return buf;
}

// Ends the whole process group and waits until every member is gone, so
// that no part of one sound outlives it while the next starts. The daemon is
// the subreaper of the group, so members whose parent dies become its
// children and are waited for too. Returns the leader's wait status.
static int end_group(pid_t leader)
{
    int status = 0;
    int st;
    kill(-leader, SIGKILL);
    for (;;) {
        pid_t p = waitpid(-leader, &st, 0);
        if (p < 0 && errno == EINTR)
            continue;
        if (p < 0)
            break;
        if (p == leader)
            status = st;
    }
    return status;
}

static void stop_sound(player* pl, const char* why)
{
    if (pl->pid <= 0)
        return;
    end_group(pl->pid);
    char e[ESCAPE_SIZE(PATH_MAX)];
    logline("%s %s", why, escaped(pl->file, e, sizeof e));
    pl->pid = -1;
}

// A sound ends when its command does; what it left in its group goes with
// it. The leader stays a zombie until then, so its group id cannot pass to
// another process before the kill.
static void reap_sound(player* pl)
{
    if (pl->pid <= 0)
        return;
    siginfo_t si = {};
    if (waitid(P_PID, static_cast<id_t>(pl->pid), &si,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
        si.si_pid != pl->pid)
        return;
    int status = end_group(pl->pid);
    char e[ESCAPE_SIZE(PATH_MAX)];
    escaped(pl->file, e, sizeof e);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        logline("finished %s", e);
    else if (WIFEXITED(status))
        logline("playback command failed on %s: exit status %d", e,
                WEXITSTATUS(status));
    else
        logline("playback command failed on %s: killed by signal %d", e,
                WTERMSIG(status));
    pl->pid = -1;
}

// Processes that left the sound's group and then lost their parent come to
// the subreaper; they are reaped as they end, never left as zombies.
static void reap_strays(const player* pl)
{
    for (;;) {
        siginfo_t si = {};
        if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            si.si_pid == 0 || si.si_pid == pl->pid)
            return;
        waitpid(si.si_pid, nullptr, 0);
    }
}

// Checks a request and resolves it to a file inside the sounds directory.
// Returns 0 with the file in out, or -1 after logging why not.
static int resolve_request(const playd_config* cfg, const char* req, size_t n,
                           char* out)
{
    char e[ESCAPE_SIZE(PATH_MAX)];
    if (n == 0) {
        logline("refused request: empty");
        return -1;
    }
    if (n >= PATH_MAX) {
        logline("refused request: %zu bytes, longer than a path", n);
        return -1;
    }
    escape_text(req, n, e, sizeof e);
    if (memchr(req, '\0', n) != nullptr) {
        logline("refused %s: holds a NUL byte", e);
        return -1;
    }
    if (req[0] != '/') {
        logline("refused %s: not an absolute path", e);
        return -1;
    }
    if (realpath(req, out) == nullptr) {
        logline("refused %s: %s", e, strerror(errno));
        return -1;
    }
    size_t len = strlen(cfg->sounds);
    if (strncmp(out, cfg->sounds, len) != 0 ||
        (out[len] != '/' && cfg->sounds[len - 1] != '/')) {
        logline("refused %s: outside %s", e, cfg->sounds);
        return -1;
    }
    struct stat st;
    if (stat(out, &st) != 0) {
        logline("refused %s: %s", e, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        logline("refused %s: not a regular file", e);
        return -1;
    }
    return 0;
}

static void play_request(const playd_config* cfg, int fd, player* pl)
{
    // One byte more than any path, so that a longer datagram shows.
    char req[PATH_MAX + 1];
    char file[PATH_MAX];
    for (;;) {
        ssize_t n = recv(fd, req, sizeof req, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return;
        size_t len = static_cast<size_t>(n);
        if (len < sizeof req)
            req[len] = '\0';
        if (resolve_request(cfg, req, len, file) != 0)
            continue;

        stop_sound(pl, "stopped");
        char* argv[PLAYD_MAX_WORDS + 2];
        memcpy(argv, cfg->argv, sizeof argv);
        argv[cfg->words] = file;
        int err = 0;
        char e[ESCAPE_SIZE(PATH_MAX)];
        escaped(file, e, sizeof e);
        pid_t pid = spawn_program(argv[0], argv, SPAWN_GROUP, &err);
        if (pid < 0) {
            logline("playback command failed on %s: %s: %s", e, argv[0],
                    strerror(err));
            continue;
        }
        pl->pid = pid;
        memcpy(pl->file, file, sizeof pl->file);
        logline("playing %s", e);
    }
}

static bool from_loopback(const sockaddr_storage* ss)
{
    if (ss->ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss->ss_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(ss);
        const uint8_t* a = in6->sin6_addr.s6_addr;
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && a[12] == 127);
    }
    return false;
}

// Only the exact four bytes stop; "STOPX" or "STO" are not a stop.
static void stop_request(int fd, player* pl)
{
    char buf[8];
    for (;;) {
        sockaddr_storage from = {};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0)
            return;
        if (n != 4 || memcmp(buf, "STOP", 4) != 0 || !from_loopback(&from))
            continue;
        if (pl->pid > 0)
            stop_sound(pl, "stopped");
        else
            logline("STOP: nothing is playing");
    }
}

int playd_run(const playd_config* cfg, int play_fd, int stop_fd,
              bool unlink_socket)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The signals arrive through the descriptor, so the loop sleeps in
    // poll() alone and a child's end wakes it at once.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        logline("sigprocmask: %s", strerror(errno));
        return 1;
    }
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        logline("signalfd: %s", strerror(errno));
        return 1;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        logline("prctl: %s", strerror(errno));
        return 1;
    }
    // A log reader that went away must not end the daemon and orphan a
    // sound; the spawn helper gives the command its signals back.
    signal(SIGPIPE, SIG_IGN);

    player pl = {};
    pl.pid = -1;
    char e[ESCAPE_SIZE(PATH_MAX)];
    logline("ready: sounds in %s, playing with %s",
            escaped(cfg->sounds, e, sizeof e), cfg->argv[0]);

    bool running = true;
    int status = 0;
    while (running) {
        pollfd fds[3] = {
            {sfd, POLLIN, 0}, {play_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            logline("poll: %s", strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == sizeof si)
                if (si.ssi_signo != SIGCHLD)
                    running = false;
            reap_sound(&pl);
            reap_strays(&pl);
        }
        if (running && (fds[2].revents & POLLIN))
            stop_request(stop_fd, &pl);
        if (running && (fds[1].revents & POLLIN))
            play_request(cfg, play_fd, &pl);
    }
    stop_sound(&pl, "stopped");
    if (unlink_socket)
        unlink(cfg->socket);
    logline("exiting");
    close(sfd);
    return status;
}
