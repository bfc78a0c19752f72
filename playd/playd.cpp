#include "playd.h"

#include "control.h"
#include "pcm.h"
#include "playd_log.h"
#include "player.h"
#include "qh_spawn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Per turn of the loop: requests read from the play socket, of which at most
// one starts a sound, stop datagrams read, and blocks fed to the device.
// Signals and the stop port come first in every turn, so no flood holds them
// off for longer than one turn.
#define PLAY_READS 16
#define STOP_READS 64
#define FEED_BLOCKS 8

// A device whose count of what is left has not gone down for this long is
// taken to have ended, as some plugins (dmix) never report the end. A count
// smaller than the least wait is looked at again after that wait, so that a
// device that keeps reporting a little does not spin the loop.
#define DRAIN_STUCK_MS 1000
#define DRAIN_LOOK_MS 5

long long playd_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

// Kept out of the loop's frame, as play_requests is.
[[gnu::noinline]] static void log_file(const char* what, const player* pl)
{
    char e[ESCAPE_SIZE_PATH];
    playd_log("%s %s", what,
              playd_escaped(pl->file, strlen(pl->file), e, sizeof e));
}

// A sound's "playing" line follows its first samples and the rest of the
// loop's turn, so that no log write stands between a press and its sound;
// every later line of the sound comes after it.
static void announce(player* pl)
{
    if (!pl->announce)
        return;
    pl->announce = false;
    log_file("playing", pl);
}

// A device that ran dry cut the sound; the journal says how often, once per
// sound, rather than a line each time.
[[gnu::noinline]] static void log_underruns(const player* pl)
{
    if (pl->pcm.underruns == 0)
        return;
    char e[ESCAPE_SIZE_PATH];
    playd_log("underruns of device %s during %s: %u", pl->cfg->device,
              playd_escaped(pl->file, strlen(pl->file), e, sizeof e),
              pl->pcm.underruns);
}

void player_stop(player* pl, const char* why)
{
    if (pl->pid > 0) {
        end_group(pl->pid);
        pl->pid = -1;
    } else if (pl->state == PLAY_SOUND || pl->state == PLAY_DRAIN) {
        sound_close(&pl->snd);
        pcm_drop(&pl->pcm);
    } else {
        return;
    }
    announce(pl);
    log_underruns(pl);
    log_file(why, pl);
    pl->state = pl->pcm.h != nullptr ? PLAY_KEEP : PLAY_IDLE;
    pl->keep_until = playd_now_ms() + pl->cfg->keep_open_ms;
}

// A sound ends when its command does; what it left in its group goes with
// it. The leader stays a zombie until then, so its group id cannot pass to
// another process before the kill.
[[gnu::noinline]] static void reap_command(player* pl)
{
    if (pl->pid <= 0)
        return;
    siginfo_t si = {};
    if (waitid(P_PID, static_cast<id_t>(pl->pid), &si,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
        si.si_pid != pl->pid)
        return;
    int status = end_group(pl->pid);
    pl->pid = -1;
    pl->state = PLAY_IDLE;
    char e[ESCAPE_SIZE_PATH];
    playd_escaped(pl->file, strlen(pl->file), e, sizeof e);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        playd_log("finished %s", e);
    else if (WIFEXITED(status))
        playd_log("playback command failed on %s: exit status %d", e,
                  WEXITSTATUS(status));
    else
        playd_log("playback command failed on %s: killed by signal %d", e,
                  WTERMSIG(status));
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

// Kept out of the loop's frame, as play_requests is.
[[gnu::noinline]] static void device_failed(player* pl, int err)
{
    announce(pl);
    char e[ESCAPE_SIZE_PATH];
    playd_log("device %s failed on %s: %s", pl->cfg->device,
              playd_escaped(pl->file, strlen(pl->file), e, sizeof e),
              pl->lib.snd_strerror(err));
    sound_close(&pl->snd);
    pcm_close(&pl->pcm);
    pl->state = PLAY_IDLE;
}

// Feeds the device one block: what is left of the last, or the next one
// decoded. At the end of the file the device plays out what it holds.
// Returns true when the device took the whole block and may take more.
static bool feed_block(player* pl)
{
    if (pl->state != PLAY_SOUND)
        return false;
    size_t frame =
        sample_bytes(pl->snd.kind) * static_cast<size_t>(pl->snd.info.channels);
    if (pl->out_pos == pl->out_frames) {
        long room = pcm_room(&pl->pcm);
        if (room < 0) {
            device_failed(pl, static_cast<int>(room));
            return false;
        }
        if (room == 0)
            return false;
        // Samples the device takes as the file holds them, at unity gain,
        // skip the conversion. Either way a block is at most one period: a
        // whole buffer written at once to a device through rate conversion
        // and dmix came out with a click where it ended.
        bool raw = sound_raw(&pl->snd) && gain_unity(&pl->gain);
        long block = static_cast<long>(pl->pcm.period);
        if (block > PLAYER_BLOCK)
            block = PLAYER_BLOCK;
        if (block > room)
            block = room;
        long n = raw ? sound_read_raw(&pl->snd, pl->blocks->out, block)
                     : sound_read(&pl->snd, pl->blocks->buf, block);
        if (n == 0) {
            sound_close(&pl->snd);
            pl->state = PLAY_DRAIN;
            // What the device holds plays out for as long as the device
            // takes, slow as it may be, while its count goes down.
            pl->drain_at = playd_now_ms();
            pl->drain_moved = pl->drain_at;
            pl->drain_left = LONG_MAX;
            return false;
        }
        if (!raw) {
            gain_apply(&pl->gain, pl->blocks->buf, n, pl->snd.info.channels);
            samples_convert(pl->blocks->buf,
                            static_cast<size_t>(n) *
                                static_cast<size_t>(pl->snd.info.channels),
                            pl->snd.kind, pl->blocks->out);
        }
        pl->out_frames = n;
        pl->out_pos = 0;
        pl->played += n;
    }
    long n = pcm_write(
        &pl->pcm, pl->blocks->out + static_cast<size_t>(pl->out_pos) * frame,
        pl->out_frames - pl->out_pos);
    if (n < 0) {
        device_failed(pl, static_cast<int>(n));
        return false;
    }
    pl->out_pos += n;
    return pl->out_pos == pl->out_frames;
}

// Feeds blocks while the device takes them, a bounded number per turn of the
// loop: the buffer is four periods, so a sound that fits into it is queued
// whole, its end seen, in the turn it starts.
static void feed(player* pl)
{
    for (int i = 0; i < FEED_BLOCKS && feed_block(pl); i++)
        ;
    int rc = pl->state == PLAY_SOUND ? pcm_kick(&pl->pcm) : 0;
    if (rc < 0)
        device_failed(pl, rc);
}

// The sound ends when the device has played what it was given, by its own
// count of what is left, looked at again when that time is up. A device
// slower than its rate keeps its time as long as the count goes down; one
// whose count stays put for DRAIN_STUCK_MS is given up on.
static void drain(player* pl)
{
    long long now = playd_now_ms();
    if (pl->state != PLAY_DRAIN || now < pl->drain_at)
        return;
    long left = pcm_left_ms(&pl->pcm);
    if (left < 0) {
        device_failed(pl, static_cast<int>(left));
        return;
    }
    if (left > 0 && left < pl->drain_left) {
        pl->drain_left = left;
        pl->drain_moved = now;
    }
    long long stuck = pl->drain_moved + DRAIN_STUCK_MS;
    if (left > 0 && now < stuck) {
        long long next = now + (left > DRAIN_LOOK_MS ? left : DRAIN_LOOK_MS);
        // A stuck count is given up on when its second is up, not a look
        // later.
        if (next > stuck)
            next = stuck;
        pl->drain_at = next;
        return;
    }
    pcm_drop(&pl->pcm);
    announce(pl);
    log_underruns(pl);
    log_file("finished", pl);
    pl->state = PLAY_KEEP;
    pl->keep_until = now + pl->cfg->keep_open_ms;
}

// The device stays open a while after a sound, so that a quick next press
// skips the open, and is closed then, so that other programs may use it.
static void keep_open(player* pl)
{
    if (pl->state == PLAY_KEEP && playd_now_ms() >= pl->keep_until) {
        pcm_close(&pl->pcm);
        pl->state = PLAY_IDLE;
    }
}

// The file a request names, relative to the sounds directory: the request
// is an absolute path below it, as set or with its symlinks resolved.
static const char* below_sounds(const playd_config* cfg, const char* req)
{
    const char* dirs[] = {cfg->sounds, cfg->given};
    for (const char* dir : dirs) {
        size_t len = strlen(dir);
        if (strncmp(req, dir, len) == 0 && req[len] == '/' &&
            req[len + 1] != '\0')
            return req + len + 1;
    }
    return nullptr;
}

// Checks a request and opens the file it names. Returns the descriptor, or
// -1 after logging why not.
static int open_request(const player* pl, const char* req, size_t n,
                        const char** name)
{
    char e[ESCAPE_SIZE_PATH];
    if (n == 0) {
        playd_log("refused request: empty");
        return -1;
    }
    if (n >= PATH_MAX) {
        playd_log("refused request: %zu bytes, longer than a path", n);
        return -1;
    }
    playd_escaped(req, n, e, sizeof e);
    if (memchr(req, '\0', n) != nullptr) {
        playd_log("refused %s: holds a NUL byte", e);
        return -1;
    }
    if (req[0] != '/') {
        playd_log("refused %s: not an absolute path", e);
        return -1;
    }
    *name = below_sounds(pl->cfg, req);
    char why[256] = "outside";
    int fd = *name == nullptr
                 ? -1
                 : sound_open_file(pl->dirfd, *name, why, sizeof why);
    if (fd >= 0)
        return fd;
    if (strcmp(why, "outside") == 0)
        playd_log("refused %s: outside %s", e, pl->cfg->sounds);
    else
        playd_log("refused %s: %s", e, why);
    return -1;
}

static void take_file(player* pl, const char* req, const char* name)
{
    memcpy(pl->file, req, strlen(req) + 1);
    memcpy(pl->name, name, strlen(name) + 1);
    pl->started = playd_now_ms();
    pl->played = 0;
}

// The optional playback command gets the opened file as its standard input,
// so it plays exactly the file that was checked.
static void start_command(player* pl, int fd, const char* req, const char* name)
{
    player_stop(pl, "stopped");
    int err = 0;
    pid_t pid = spawn_program_input(pl->cfg->argv[0], pl->cfg->argv,
                                    SPAWN_GROUP, fd, &err);
    close(fd);
    char e[ESCAPE_SIZE_PATH];
    playd_escaped(req, strlen(req), e, sizeof e);
    if (pid < 0) {
        playd_log("playback command failed on %s: %s: %s", e, pl->cfg->argv[0],
                  strerror(err));
        return;
    }
    pcm_close(&pl->pcm);
    take_file(pl, req, name);
    pl->pid = pid;
    pl->state = PLAY_COMMAND;
    playd_log("playing %s", e);
}

// The blocks are mapped apart, so that an idle daemon gives their pages
// back.
static int map_blocks(player* pl, char* why, size_t size)
{
    void* m = mmap(nullptr, sizeof *pl->blocks, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    }
    pl->blocks = static_cast<player_blocks*>(m);
    return 0;
}

// The stack below the caller's frame holds only what start-up and the
// libraries left there: an idle daemon gives those pages back, and the
// kernel hands out zeroed ones when the stack grows again. One page below
// the frame stays, for the calls that follow.
static void release_stack()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
    uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (rc != 0 || frame <= bottom || frame - bottom > size)
        return;
    uintptr_t start = (bottom + page - 1) & ~(page - 1);
    uintptr_t end = (frame & ~(page - 1)) - page;
    // The range reaches below the lowest page the stack ever had; madvise
    // reports that part as unmapped and still releases the rest.
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// With no sound and no device open, nothing of the libraries, the blocks
// or the memory the libraries took is kept until the next press.
static void rest(player* pl)
{
    if (pl->state != PLAY_IDLE && pl->state != PLAY_COMMAND)
        return;
    if (pl->blocks != nullptr)
        munmap(pl->blocks, sizeof *pl->blocks);
    pl->blocks = nullptr;
    if (pl->lib.sndfile != nullptr || pl->lib.alsa != nullptr) {
        libs_drop(&pl->lib);
        malloc_trim(0);
        release_stack();
    }
}

static void start_sound(player* pl, int fd, const char* req, const char* name)
{
    sound s;
    char why[256];
    char e[ESCAPE_SIZE_PATH];
    playd_escaped(req, strlen(req), e, sizeof e);
    if (sound_open_fd(&pl->lib, fd, &s, why, sizeof why) != 0) {
        playd_log("refused %s: %s", e, why);
        return;
    }
    if (libs_need_alsa(&pl->lib, why, sizeof why) != 0 ||
        (pl->blocks == nullptr && map_blocks(pl, why, sizeof why) != 0)) {
        playd_log("refused %s: %s", e, why);
        sound_close(&s);
        return;
    }
    player_stop(pl, "stopped");
    take_file(pl, req, name);
    pl->snd = s;
    unsigned rate = static_cast<unsigned>(s.info.samplerate);
    unsigned channels = static_cast<unsigned>(s.info.channels);
    int rc;
    if (pcm_takes(&pl->pcm, s.kind, rate, channels)) {
        rc = pcm_restart(&pl->pcm);
    } else {
        pcm_close(&pl->pcm);
        rc = pcm_open(&pl->pcm, &pl->lib, pl->cfg->device,
                      static_cast<unsigned>(pl->cfg->buffer_ms), s.kind, rate,
                      channels);
    }
    if (rc < 0) {
        device_failed(pl, rc);
        return;
    }
    pl->state = PLAY_SOUND;
    pl->out_frames = pl->out_pos = 0;
    pl->gain.now = pl->gain.target;
    pl->gain.limit = 1.0f;
    feed(pl);
    pl->announce = pl->state == PLAY_SOUND || pl->state == PLAY_DRAIN;
}

// Not inlined, nor is any other function of the loop's with a path-sized
// buffer: their frames then come and go below the loop's, where an idle
// daemon gives the pages back (release_stack), instead of staying in it.
[[gnu::noinline]] static void play_requests(player* pl, int fd)
{
    // One byte more than any path, so that a longer datagram shows.
    char req[PATH_MAX + 1];
    for (int i = 0; i < PLAY_READS; i++) {
        ssize_t n = recv(fd, req, sizeof req - 1, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return;
        size_t len = static_cast<size_t>(n);
        if (len < sizeof req)
            req[len] = '\0';
        const char* name = nullptr;
        int file = open_request(pl, req, len, &name);
        if (file < 0)
            continue;
        if (pl->cfg->words > 0)
            start_command(pl, file, req, name);
        else
            start_sound(pl, file, req, name);
        return;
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
// Kept out of the loop's frame, as play_requests is.
[[gnu::noinline]] static void stop_requests(player* pl, int fd)
{
    char buf[8];
    for (int i = 0; i < STOP_READS; i++) {
        sockaddr_storage from = {};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0)
            return;
        if (n != 4 || memcmp(buf, "STOP", 4) != 0 || !from_loopback(&from))
            continue;
        if (pl->state == PLAY_SOUND || pl->state == PLAY_DRAIN ||
            pl->state == PLAY_COMMAND)
            player_stop(pl, "stopped");
        else
            playd_log("STOP: nothing is playing");
    }
}

static int open_sounds(const playd_config* cfg)
{
    int fd = open(cfg->sounds, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        playd_log("%s: %s", cfg->sounds, strerror(errno));
    return fd;
}

static int make_signalfd()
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
        playd_log("sigprocmask: %s", strerror(errno));
        return -1;
    }
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0)
        playd_log("signalfd: %s", strerror(errno));
    return sfd;
}

// How long poll may sleep: while the device wants samples until its
// descriptors wake the loop, while it plays out until the sound should have
// ended, until the keep time ends, or until something arrives.
static int poll_timeout(const player* pl)
{
    long long until;
    if (pl->state == PLAY_DRAIN)
        until = pl->drain_at;
    else if (pl->state == PLAY_KEEP)
        until = pl->keep_until;
    else
        return -1;
    long long left = until - playd_now_ms();
    return left < 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// Kept out of the loop's frame, as play_requests is.
[[gnu::noinline]] static void log_ready(const playd_config* cfg)
{
    char e[ESCAPE_SIZE_PATH];
    playd_log("ready: sounds in %s, playing %s, gain %.1f dB",
              playd_escaped(cfg->sounds, strlen(cfg->sounds), e, sizeof e),
              cfg->words > 0 ? cfg->argv[0] : cfg->device, cfg->gain_db);
}

int playd_run(playd_config* cfg, int play_fd, int stop_fd, int control_fd,
              bool unlink_socket, bool unlink_control)
{
    int sfd = make_signalfd();
    if (sfd < 0)
        return 1;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        playd_log("prctl: %s", strerror(errno));
        return 1;
    }
    // A log reader that went away must not end the daemon and orphan a
    // sound; the spawn helper gives the command its signals back.
    signal(SIGPIPE, SIG_IGN);

    player pl;
    memset(&pl, 0, sizeof pl);
    pl.cfg = cfg;
    pl.pid = -1;
    pl.snd.fd = -1;
    pl.dirfd = open_sounds(cfg);
    if (pl.dirfd < 0)
        return 1;
    control ctl;
    control_init(&ctl, control_fd, &pl);
    // The gain last set at run time outlives a restart.
    double saved;
    int rc = gain_file_read(cfg->gain_file, &saved);
    if (rc == 0)
        cfg->gain_db = saved;
    else if (rc == -2)
        playd_log("gain file %s holds no gain; using %.1f dB", cfg->gain_file,
                  cfg->gain_db);
    pl.gain.target = gain_linear(cfg->gain_db);
    pl.gain.now = pl.gain.target;
    pl.gain.limit = 1.0f;

    log_ready(cfg);
    release_stack();
    bool running = true;
    int status = 0;
    while (running) {
        pollfd fds[4 + CONTROL_MAX_FDS + PCM_MAX_FDS] = {
            {sfd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {play_fd, POLLIN, 0}};
        int n = 3;
        int nctl = control_poll_fds(&ctl, fds + n, CONTROL_MAX_FDS);
        n += nctl;
        int npcm = 0;
        if (pl.state == PLAY_SOUND)
            npcm = pcm_poll_fds(&pl.pcm, fds + n, PCM_MAX_FDS);
        // A device that failed to give its descriptors is fed at once, and
        // the feed takes back the underrun or reports the fault.
        bool due = npcm < 0;
        if (due)
            npcm = 0;
        int timeout = due ? 0 : poll_timeout(&pl);
        if (poll(fds, static_cast<nfds_t>(n + npcm), timeout) < 0) {
            if (errno == EINTR)
                continue;
            playd_log("poll: %s", strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == sizeof si)
                if (si.ssi_signo != SIGCHLD)
                    running = false;
            reap_command(&pl);
            reap_strays(&pl);
            if (!running)
                break;
        }
        if (fds[1].revents & POLLIN)
            stop_requests(&pl, stop_fd);
        if (nctl > 0)
            control_serve(&ctl, fds + 3, nctl);
        if (fds[2].revents & POLLIN)
            play_requests(&pl, play_fd);
        if (pl.state == PLAY_SOUND &&
            (due || (npcm > 0 && pcm_ready(&pl.pcm, fds + n, npcm))))
            feed(&pl);
        drain(&pl);
        announce(&pl);
        keep_open(&pl);
        // A probe may have loaded libsndfile as well.
        rest(&pl);
    }
    player_stop(&pl, "stopped");
    pcm_close(&pl.pcm);
    pl.state = PLAY_IDLE;
    rest(&pl);
    control_close(&ctl);
    if (unlink_socket)
        unlink(cfg->socket);
    if (unlink_control)
        unlink(cfg->control);
    playd_log("exiting");
    close(pl.dirfd);
    close(sfd);
    return status;
}
