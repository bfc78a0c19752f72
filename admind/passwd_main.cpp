/*
 * Resolves the group, takes one line from standard input, with echo off at a terminal, and passes
 * it through passwd_acceptable before passwd_store. The exit status is 2 for an unknown argument,
 * 1 for a failure and 0 once the hash is stored.
 */
#include "passwd.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#ifndef QUILLHORN_PASSWORD_FILE
#define QUILLHORN_PASSWORD_FILE "/etc/quillhorn/owner.passwd"
#endif

// quillhorn-passwd [--file=PATH] [--group=NAME]: reads the owner's new
// password as one line from standard input and stores its hash.
int main(int argc, char** argv)
{
    const char* file = QUILLHORN_PASSWORD_FILE;
    const char* group_name = "quillhorn";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--file=", 7) == 0) {
            file = argv[i] + 7;
        } else if (strncmp(argv[i], "--group=", 8) == 0) {
            group_name = argv[i] + 8;
        } else {
            fprintf(stderr, "usage: quillhorn-passwd [--file=PATH] [--group=NAME] < password\n");
            return 2;
        }
    }
    // Looked up before the prompt, so a missing group fails without asking for a password.
    group* g = getgrnam(group_name);
    if (g == nullptr) {
        fprintf(stderr, "quillhorn-passwd: no group %s (is quillhorn-playback installed?)\n",
                group_name);
        return 1;
    }
    termios old;
    bool tty = isatty(0) && tcgetattr(0, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The flush drops keys typed ahead while echo was still on.
        tcsetattr(0, TCSAFLUSH, &quiet);
        fputs("New password for the owner's page: ", stderr);
    }
    // A line too long for this buffer is cut to 255 bytes, still over the limit of 128, so it is
    // refused rather than stored shortened.
    char line[256];
    bool got = fgets(line, sizeof line, stdin) != nullptr;
    if (tty) {
        tcsetattr(0, TCSAFLUSH, &old);
        fputs("\n", stderr);
    }
    size_t n = got ? strlen(line) : 0;
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    // After a CR LF ending, the CR left here would be refused as a control character.
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
    if (!got || passwd_acceptable(line) != 0) {
        fprintf(stderr, "quillhorn-passwd: the password must be 1 to 128 characters "
                        "on one line, without control characters\n");
        return 1;
    }
    int r = passwd_store(file, line, g->gr_gid);
    memset(line, 0, sizeof line);
    if (r != 0) {
        fprintf(stderr, "quillhorn-passwd: cannot write %s: %s\n", file, strerror(errno));
        return 1;
    }
    fprintf(stderr, "quillhorn-passwd: password set\n");
    return 0;
}
