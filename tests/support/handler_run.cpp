/*
 * Starts the handler program as a child process with a chosen environment, body, descriptors,
 * signals and mounts, and collects what it prints, its exit status and the datagrams it sends. The
 * HandlerRun constructor binds the UDP catchers, forks and writes the first part of the body;
 * wait_output then moves the rest of the body and the page through two pipes, and finish reaps the
 * process group and gathers the datagrams. run_handler does these steps in one go, while a test
 * that steps through a run must call wait_output before finish if it wants the output. Setup
 * failures in the child show as exit status 126 or 127.
 */
#include "handler_run.h"

#include "udp_catcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

std::string handler_path()
{
    const char* p = getenv("QUILLHORN_BIN");
    return p != nullptr ? p : "";
}

bool under_qemu()
{
    const char* e = getenv("QUILLHORN_EMULATOR");
    return e != nullptr && strstr(e, "qemu") != nullptr;
}

// The emulator prefix of a cross build, as a CMake list.
static std::vector<std::string> emulator_prefix()
{
    std::vector<std::string> words;
    const char* e = getenv("QUILLHORN_EMULATOR");
    std::string w;
    // The loop also handles the terminating null, so that the last word is stored before it ends.
    // Empty words are dropped: "a;;b" gives two words, and an unset variable gives none.
    for (const char* p = e != nullptr ? e : ""; ; p++) {
        if (*p == ';' || *p == '\0') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            if (*p == '\0')
                break;
        } else {
            w += *p;
        }
    }
    return words;
}

static double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char kBuiltinRoot[] = "/usr/local/httpd/htdocs";

bool handler_emulated()
{
    const char* e = getenv("QUILLHORN_EMULATOR");
    return e != nullptr && e[0] != '\0';
}

bool private_mounts_available()
{
    // The answer is found once and kept; -1 means not yet tried. The trial runs in a forked child
    // because unshare would otherwise move the test process itself into a new namespace.
    static int known = -1;
    if (known < 0) {
        known = 0;
        pid_t pid = geteuid() == 0 ? fork() : -1;
        if (pid == 0)
            _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) &&
            WEXITSTATUS(st) == 0)
            known = 1;
    }
    return known == 1;
}

// In the child before the exec: a message on the test's standard error and
// an exit status no handler run gives.
[[noreturn]] static void child_fails(const char* what, const std::string& path)
{
    // Writes straight to the descriptor and leaves with _exit, so that the forked copy neither
    // flushes the test's buffered output a second time nor runs its exit handlers.
    dprintf(2, "run_handler: %s %s: %s\n", what, path.c_str(), strerror(errno));
    _exit(126);
}

static void bind_over(const std::string& source, const std::string& target)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        child_fails("cannot bind over", target);
}

// Where the built-in root or its parents are missing, a tmpfs over the
// nearest parent that exists makes room for it; the handler needs nothing
// else from there.
static void mount_builtin_root(const std::string& dir)
{
    struct stat st;
    std::string base = kBuiltinRoot;
    while (stat(base.c_str(), &st) != 0)
        base = base.substr(0, base.rfind('/'));
    if (base != kBuiltinRoot) {
        // A tmpfs here would hide the programs and libraries that the handler itself may need in
        // order to start.
        if (base == "" || base == "/usr")
            child_fails("will not hide", base.empty() ? "/" : base);
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0)
            child_fails("cannot mount a tmpfs on", base);
        const std::string root = kBuiltinRoot;
        // Makes each directory below the mount point in turn. With base "/usr/local" the first
        // part is "/usr/local/httpd" and the last, when no further slash is found, is the whole
        // root.
        for (size_t at = root.find('/', base.size() + 1);; at = root.find('/', at + 1)) {
            std::string part = root.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0)
                child_fails("cannot make", part);
            if (at == std::string::npos)
                break;
        }
    }
    bind_over(dir, kBuiltinRoot);
}

static void set_up_mounts(const HandlerCall& call)
{
    // An ordinary run stays in the test's mount namespace, and so needs no root.
    if (call.bind_mounts.empty() && call.builtin_root.empty())
        return;
    if (unshare(CLONE_NEWNS) != 0)
        child_fails("cannot make a mount namespace for", handler_path());
    // A new mount namespace can inherit shared propagation, in which case the binds below would
    // also appear on the host. This must come before any of them.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fails("cannot make private the mounts of", "/");
    for (const auto& m : call.bind_mounts)
        bind_over(m.first, m.second);
    if (!call.builtin_root.empty())
        mount_builtin_root(call.builtin_root);
}

// A web server starts its programs with default signal dispositions and an
// empty mask; the test process's own (SIGPIPE ignored) must not leak in, or
// the handler's own settings could not be seen to matter.
static void reset_signals()
{
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are skipped.
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP)
            signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits for any child, so it must not be called while a HandlerRun is unfinished: it could take
// the handler's exit status, which exited() and finish() wait for.
void reap_exited_children()
{
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
}

HandlerRun::HandlerRun(const HandlerCall& call) : call_(call)
{
    // Processes the handler leaves behind come to this process, so that
    // they are reaped at once.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The catchers are created before the fork, so that even the handler's first datagram finds
    // its port bound.
    if (call.bind_trace)
        trace_ = std::make_unique<UdpCatcher>(9514);
    if (call.bind_stop)
        stop_ = std::make_unique<UdpCatcher>(9515);
    // Leaves pid_ at -1: started() is then false and finish() returns at once with an empty
    // result.
    if ((trace_ && !trace_->ok()) || (stop_ && !stop_->ok()))
        return;

    std::vector<std::string> argv_s = call.prefix;
    for (const std::string& w : emulator_prefix())
        argv_s.push_back(w);
    argv_s.push_back(call.bin.empty() ? handler_path() : call.bin);
    // These pointers refer to the strings in argv_s, and those of envp to call_.env, so neither
    // vector may change between here and the fork.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : call_.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the handler from inheriting the spare pipe ends. If it held the write
    // end of its own standard input, it would never see the end of the body. The copies made by
    // dup2 lose the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    // For this process only: a handler that stops reading must not kill the
    // test that writes its body.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        // Both parent and child set the group, since either may run first; whichever does, the
        // group exists before the parent can signal it.
        setpgid(0, 0);
        reset_signals();
        set_up_mounts(call);
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Comes after the dup2 calls, which would otherwise open 0 and 1 again.
        for (int fd : call.closed_fds)
            close(fd);
        // Must follow reset_signals, which would undo it. Blocked and ignored signals pass through
        // an exec, and so does descriptor 7, because dup2 does not set close-on-exec on it.
        if (call.hostile_start) {
            int stray = open("/dev/null", O_RDONLY);
            if (stray >= 0 && stray != 7) {
                dup2(stray, 7);
                close(stray);
            }
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGUSR1);
            sigaddset(&block, SIGALRM);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            signal(SIGHUP, SIG_IGN);
            signal(SIGINT, SIG_IGN);
        }
        // No search of PATH is made, so the first word, be it a prefix, an emulator or the
        // handler, has to be a path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held out[1], reading the handler's output would never reach its end.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(in[1]);
        close(out[0]);
        return;
    }
    setpgid(pid, pid);
    pid_ = pid;
    out_fd_ = out[0];
    in_fd_ = in[1];
    if (call.close_stdout_early) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (call.body.empty()) {
        close(in_fd_);
        in_fd_ = -1;
    } else {
        // What fits the pipe goes at once, so that a run stepped through
        // has its body without waiting for its output.
        fcntl(in_fd_, F_SETFL, O_NONBLOCK);
        // A body larger than the pipe is written in part. With the usual 64 KiB pipe, 65536 of
        // 100000 bytes go now; written_ keeps the position and wait_output sends the rest.
        ssize_t n = write(in_fd_, call.body.data(), call.body.size());
        if (n > 0)
            written_ = static_cast<size_t>(n);
        if (written_ == call.body.size() || (n < 0 && errno != EAGAIN)) {
            close(in_fd_);
            in_fd_ = -1;
        }
    }
}

// A run abandoned before its handler was reaped is killed here and waited for, so that it leaves
// no zombie.
HandlerRun::~HandlerRun()
{
    if (pid_ > 0 && !reaped_) {
        kill_group();
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (in_fd_ >= 0)
        close(in_fd_);
    if (out_fd_ >= 0)
        close(out_fd_);
}

void HandlerRun::kill_group()
{
    // With pid_ at -1 the calls below would address process 1 and then every process the test may
    // signal.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        // Reaches the handler even if it is not in the group.
        kill(pid_, SIGKILL);
    }
}

bool HandlerRun::wait_output(double seconds)
{
    double deadline = now_seconds() + seconds;
    // Both directions are served in one loop: a handler blocked on writing its page while the test
    // was blocked on writing the body would otherwise hang both. A closed side is -1, which poll
    // ignores, and the 50 ms limit lets the deadline be checked.
    while (out_fd_ >= 0 || in_fd_ >= 0) {
        if (now_seconds() > deadline)
            return false;
        struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
        if (poll(p, 2, 50) < 0)
            continue;
        if (out_fd_ >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[8192];
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n > 0) {
                result_.out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(out_fd_);
                out_fd_ = -1;
            }
        }
        if (in_fd_ >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::string& body = call_.body;
            ssize_t n = write(in_fd_, body.data() + written_, body.size() - written_);
            if (n > 0)
                written_ += static_cast<size_t>(n);
            // A handler that closes its input early causes EPIPE; the rest of the body is then
            // given up without failing the test.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == body.size()) {
                close(in_fd_);
                in_fd_ = -1;
            }
        }
    }
    return true;
}

const std::vector<std::string>& HandlerRun::trace(size_t n, int timeout_ms)
{
    if (trace_) {
        // What has already arrived is taken first, even beyond n. Each further wait gets the whole
        // timeout_ms, so the total can be several times that; the first one that yields nothing
        // ends the loop.
        for (const std::string& d : trace_->drain())
            result_.trace.push_back(d);
        std::string d;
        while (result_.trace.size() < n && trace_->receive(&d, timeout_ms))
            result_.trace.push_back(d);
    }
    return result_.trace;
}

bool HandlerRun::bind_over(const std::string& source, const std::string& target)
{
    // Once the handler is reaped, its number may belong to another process, whose namespace must
    // not be touched.
    if (pid_ <= 0 || reaped_)
        return false;
    std::string ns = "/proc/" + std::to_string(pid_) + "/ns/mnt";
    // A child enters the namespace, so that the test process stays in its own. The run must have
    // been given mounts, since otherwise the handler shares the test's namespace and the bind
    // would land there.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNS) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            child_fails("cannot bind in the handler's namespace over", target);
        _exit(0);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Never blocks. The status can be collected only once, so reaped_ records that it was; a run that
// never started also counts as exited.
bool HandlerRun::exited()
{
    if (pid_ <= 0 || reaped_)
        return true;
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w != pid_)
        return false;
    reaped_ = true;
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
}

// Whether a process of the group still runs. Zombies do not count: where
// this process cannot adopt orphans (qemu-user refuses it), init reaps them
// in its own time.
static bool group_alive(pid_t pgid)
{
    DIR* d = opendir("/proc");
    // Without /proc only the existence of the group can be asked, and zombies then count as well.
    if (d == nullptr)
        return kill(-pgid, 0) == 0;
    bool alive = false;
    for (struct dirent* e; !alive && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name stands in parentheses and may itself contain spaces or a ")", so
        // parsing starts after the last one. From "12 (a) b) S 1 12" it reads state S, parent 1
        // and group 12.
        size_t end = stat.rfind(')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (end != std::string::npos &&
            sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3)
            alive = pgrp == pgid && state != 'Z';
    }
    closedir(d);
    return alive;
}

HandlerResult HandlerRun::finish()
{
    if (pid_ <= 0)
        return result_;
    // The handler ends first; its page side, adopted by this process, may
    // end after it. Zombies still count as members until reaped here.
    double deadline = now_seconds() + 30;
    bool overran = false;
    for (;;) {
        bool handler_done = exited();
        // The handler is a member of its group too: when it is reaped
        // here, its status is kept.
        int st = 0;
        // Collects the group members that are children of this process, including adopted ones. It
        // may get the handler itself if that ended just after exited() looked.
        for (pid_t w; (w = waitpid(-pid_, &st, WNOHANG)) > 0;) {
            if (w == pid_ && !reaped_) {
                reaped_ = handler_done = true;
                result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
        }
        if (handler_done && !group_alive(pid_))
            break;
        // The first overrun is reported, the group is killed and 5 more seconds are allowed; a
        // second one gives up, so the loop always ends.
        if (now_seconds() > deadline) {
            if (overran)
                break;
            ADD_FAILURE() << "the handler's processes did not end within 30 s";
            overran = true;
            kill_group();
            deadline = now_seconds() + 5;
        }
        usleep(2000);
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    // Output that wait_output has not read is discarded here.
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    // Drained only after the group has ended, so that lines from processes that outlive the
    // handler are included.
    trace();
    if (stop_)
        for (const std::string& d : stop_->drain())
            result_.stop.push_back(d);
    return result_;
}

HandlerResult run_handler(const HandlerCall& call)
{
    HandlerRun run(call);
    if (!run.started())
        return run.finish();
    if (!run.wait_output(30)) {
        ADD_FAILURE() << "the handler's standard output did not end within 30 s";
        // Without the kill, finish() could wait another 30 s for the same stuck processes.
        run.kill_group();
    }
    return run.finish();
}

std::string trace_message(const std::string& line)
{
    static const std::string ident = " quillhorn ";
    // The shortest valid line has 24 characters: 12 for the time, 11 for the name with its spaces,
    // and the newline. The size is tested first, which keeps the indexing below in range.
    bool ok = line.size() >= 12 + ident.size() + 1 && line.back() == '\n' &&
              line.compare(12, ident.size(), ident) == 0;
    // Positions 2 and 5 must hold a colon and 8 a full stop, with digits elsewhere. The digits are
    // not checked for range, so 99:99:99.999 passes.
    for (size_t i = 0; ok && i < 12; i++) {
        char c = line[i];
        bool want_digit = i != 2 && i != 5 && i != 8;
        ok = want_digit ? (c >= '0' && c <= '9') : c == (i == 8 ? '.' : ':');
    }
    if (!ok)
        return "<malformed: " + line + ">";
    // For "12:34:56.789 quillhorn parbuf=" and a newline, 31 characters, this takes 7 from
    // position 23: "parbuf=".
    return line.substr(12 + ident.size(),
                       line.size() - 12 - ident.size() - 1);
}

TempDir::TempDir()
{
    // Has to be a writable array, since mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/qhXXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    else
        path_ = p;
}

TempDir::~TempDir()
{
    // An empty path means that no directory was made, so there is nothing to remove.
    if (path_.empty())
        return;
    // The error_code form reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, int mode) const
{
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    // Closed before the mode is set, so that the content is complete and a script can be executed:
    // Linux refuses to run a file that is open for writing. The chmod gives the exact mode,
    // whatever the umask.
    f.close();
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as empty. group_alive relies on this when a process vanishes
// between the listing of /proc and the read.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
