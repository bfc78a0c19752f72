#include "handler_run.h"

#include "udp_catcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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

HandlerResult run_handler(const HandlerCall& call)
{
    HandlerResult r;
    std::unique_ptr<UdpCatcher> trace, stop;
    if (call.bind_trace)
        trace = std::make_unique<UdpCatcher>(9514);
    if (call.bind_stop)
        stop = std::make_unique<UdpCatcher>(9515);
    if ((trace && !trace->ok()) || (stop && !stop->ok()))
        return r;

    std::vector<std::string> argv_s = call.prefix;
    for (const std::string& w : emulator_prefix())
        argv_s.push_back(w);
    argv_s.push_back(handler_path());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : call.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : call.closed_fds)
            close(fd);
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
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(in[1]);
        close(out[0]);
        return r;
    }
    if (call.close_stdout_early) {
        close(out[0]);
        out[0] = -1;
    }

    size_t written = 0;
    int in_fd = in[1];
    if (call.body.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    double deadline = now_seconds() + 30;
    while (out[0] >= 0 || in_fd >= 0) {
        if (now_seconds() > deadline) {
            ADD_FAILURE() << "the handler did not finish within 30 s";
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(p, 2, 200) < 0)
            continue;
        if (out[0] >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[8192];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                r.out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(out[0]);
                out[0] = -1;
            }
        }
        if (in_fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, call.body.data() + written,
                              call.body.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                written == call.body.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out[0] >= 0)
        close(out[0]);

    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;

    // With the client gone early the page side may outlive the sound side;
    // its standard output is then no sign of its end. It sends nothing, so a
    // short wait for stragglers only matters for the sound side's lines.
    if (call.close_stdout_early)
        usleep(200000);
    if (trace)
        r.trace = trace->drain();
    if (stop)
        r.stop = stop->drain();
    return r;
}

std::string trace_message(const std::string& line)
{
    static const std::string ident = " quillhorn ";
    bool ok = line.size() >= 12 + ident.size() + 1 && line.back() == '\n' &&
              line.compare(12, ident.size(), ident) == 0;
    for (size_t i = 0; ok && i < 12; i++) {
        char c = line[i];
        bool want_digit = i != 2 && i != 5 && i != 8;
        ok = want_digit ? (c >= '0' && c <= '9') : c == (i == 8 ? '.' : ':');
    }
    if (!ok)
        return "<malformed: " + line + ">";
    return line.substr(12 + ident.size(),
                       line.size() - 12 - ident.size() - 1);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/qhXXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    else
        path_ = p;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, int mode) const
{
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
