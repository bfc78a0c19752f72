/*
 * Stands in for the wave player. Before it does anything that could change
 * them, it records how it was started: arguments, descriptors and how the
 * first three are open, session, signal mask and ignored signals,
 * environment. The records go beside the program, one file each; "started"
 * appears last. While a file "hold" exists there, it keeps running, as a
 * player does for the length of a sound, then it writes "finished".
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static char dir[4096];

static void put(const char* name, const char* text)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "w");
    if (f == NULL)
        exit(1);
    fputs(text, f);
    fclose(f);
}

static void append(char* buf, size_t size, const char* text)
{
    size_t n = strlen(buf);
    snprintf(buf + n, size - n, "%s", text);
}

static int exists(const char* name)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

static int by_text(const void* a, const void* b)
{
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv)
{
    static char fds[4096], stdio[4096], signals[256], args[8192], env[65536];
    char line[256], word[64];

    /* The state of the start, read before any file is opened for writing. */
    FILE* st = fopen("/proc/self/status", "r");
    while (st != NULL && fgets(line, sizeof line, st) != NULL) {
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) {
            line[strcspn(line, "\n")] = '\0';
            char* tab = strchr(line, '\t');
            if (tab != NULL)
                memmove(tab, tab + 1, strlen(tab));
            append(signals, sizeof signals, line);
            append(signals, sizeof signals, " ");
        }
    }
    int st_fd = st != NULL ? fileno(st) : -1;
    DIR* d = opendir("/proc/self/fd");
    struct dirent* e;
    while (d != NULL && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d) ||
            atoi(e->d_name) == st_fd)
            continue;
        append(fds, sizeof fds, e->d_name);
        append(fds, sizeof fds, " ");
    }
    if (d != NULL)
        closedir(d);
    if (st != NULL)
        fclose(st);
    for (int fd = 0; fd <= 2; fd++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        static const char* const access_mode[] = {":r ", ":w ", ":rw ", ":? "};
        int fl = fcntl(fd, F_GETFL);
        append(stdio, sizeof stdio, target);
        append(stdio, sizeof stdio, fl < 0 ? ":closed " : access_mode[fl & O_ACCMODE]);
    }
    for (int i = 1; i < argc; i++) {
        append(args, sizeof args, argv[i]);
        append(args, sizeof args, "\n");
    }
    size_t count = 0;
    while (environ[count] != NULL)
        count++;
    qsort(environ, count, sizeof *environ, by_text);
    for (size_t i = 0; i < count; i++) {
        append(env, sizeof env, environ[i]);
        append(env, sizeof env, "\n");
    }

    snprintf(dir, sizeof dir, "%s", argv[0]);
    char* slash = strrchr(dir, '/');
    if (slash == NULL)
        return 1;
    *slash = '\0';

    snprintf(word, sizeof word, "%ld\n", (long)getpid());
    put("pid", word);
    snprintf(word, sizeof word, "%ld\n", (long)getsid(0));
    put("sid", word);
    put("args", args);
    put("fds", fds);
    put("stdio", stdio);
    put("signals", signals);
    put("env", env);
    put("started", "");
    for (int n = 0; exists("hold") && n < 1200; n++)
        usleep(50000);
    put("finished", "");
    return 0;
}
