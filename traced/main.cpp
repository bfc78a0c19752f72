/*
 * Runs a daemon that turns UDP datagrams into log lines. main takes the port from the command
 * line, gets its socket from systemd or binds one on loopback, picks an output function and stays
 * in traced_run, which calls that function for each line. traced_run comes back only on failure,
 * so the end of main means exit status 1.
 */
#include "traced.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

static int to_journal(const char* line, size_t, void*)
{
    // The line is an argument to %s, so a percent sign in a trace is logged as it stands.
    return sd_journal_send("MESSAGE=%s", line, "SYSLOG_IDENTIFIER=quillhorn",
                           "PRIORITY=6", nullptr);
}

static int to_stdout(const char* line, size_t n, void* ctx)
{
    char* out = static_cast<char*>(ctx);
    memcpy(out, line, n);
    // The line feed takes the place of the NUL, so ctx needs room for n + 1 bytes.
    out[n] = '\n';
    return write(STDOUT_FILENO, out, n + 1) == static_cast<ssize_t>(n + 1) ? 0
                                                                           : -1;
}

// systemd names the journal stream it gave the service as "DEV:INODE"; a
// stdout redirected by hand is not that stream.
static bool stdout_is_journal()
{
    const char* js = getenv("JOURNAL_STREAM");
    struct stat st;
    if (js == nullptr || fstat(STDOUT_FILENO, &st) != 0)
        return false;
    char want[64];
    snprintf(want, sizeof want, "%lu:%lu",
             static_cast<unsigned long>(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    return strcmp(js, want) == 0;
}

static int parse_port(const char* s)
{
    char* end;
    // strtol would skip leading blanks and accept a sign; asking for a digit first rules out both,
    // and the empty string too.
    if (s[0] < '0' || s[0] > '9')
        return -1;
    long p = strtol(s, &end, 10);
    // "80x" fails because end stops at the x; a number too big for long comes back as LONG_MAX and
    // fails the range test.
    return *end == '\0' && p >= 1 && p <= 65535 ? static_cast<int>(p) : -1;
}

int main(int argc, char** argv)
{
    int port = 9514;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--port=", 7) != 0 ||
            (port = parse_port(argv[i] + 7)) < 0) {
            fprintf(stderr, "usage: quillhorn-traced [--port=PORT]\n");
            return 2;
        }
    }

    char err[256];
    int fd;
    int n = sd_listen_fds(1);
    // A socket handed over by systemd is used as it is, and port then has no effect. A negative n,
    // an error from sd_listen_fds, ends in the branch below.
    if (n == 1 && sd_is_socket_inet(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_DGRAM,
                                    -1, 0) > 0)
        fd = SD_LISTEN_FDS_START;
    else if (n != 0) {
        fprintf(stderr, "quillhorn-traced: expected one UDP socket\n");
        return 1;
    } else if ((fd = traced_bind(port, err, sizeof err)) < 0) {
        fprintf(stderr, "quillhorn-traced: %s\n", err);
        return 1;
    }

    if (n == 1 || stdout_is_journal())
        traced_run(fd, to_journal, nullptr);
    else {
        // One write per line: the line and its line feed.
        char* out = static_cast<char*>(malloc(4 * 65535 + 2));
        if (out != nullptr)
            traced_run(fd, to_stdout, out);
        free(out);
    }
    fprintf(stderr, "quillhorn-traced: receiving failed\n");
    return 1;
}
