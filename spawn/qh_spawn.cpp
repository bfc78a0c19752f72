#include "qh_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

// Variables a web server fills from the request: the client chooses their
// values, so a player that is a script must not see them.
static const char* const request_prefixes[] = {
    "HTTP_",         "CONTENT_",   "REMOTE_",
    "REQUEST_",      "REDIRECT_",  "SERVER_",
    "SCRIPT_",       "PATH_INFO=", "PATH_TRANSLATED=",
    "QUERY_STRING=", "AUTH_TYPE=", "GATEWAY_INTERFACE=",
    "DOCUMENT_URI=", "HTTPS=",
};

static bool is_request_variable(const char* entry)
{
    for (const char* prefix : request_prefixes)
        if (strncmp(entry, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

static char** clean_environment()
{
    size_t n = 0;
    while (environ != nullptr && environ[n] != nullptr)
        n++;
    char** env = static_cast<char**>(malloc((n + 1) * sizeof *env));
    if (env == nullptr)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (!is_request_variable(environ[i]))
            env[k++] = environ[i];
    env[k] = nullptr;
    return env;
}

pid_t spawn_program(const char* path, char* const argv[], spawn_mode mode,
                    int* err)
{
    return spawn_program_input(path, argv, mode, -1, err);
}

pid_t spawn_program_input(const char* path, char* const argv[], spawn_mode mode,
                          int in_fd, int* err)
{
    if (err != nullptr)
        *err = EINVAL;
    if (path == nullptr || path[0] != '/' || argv == nullptr ||
        argv[0] == nullptr)
        return -1;

    char** env = clean_environment();
    if (env == nullptr) {
        if (err != nullptr)
            *err = ENOMEM;
        return -1;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    sigset_t none;
    sigset_t all;
    int rc = posix_spawn_file_actions_init(&fa);
    if (rc == 0) {
        rc = posix_spawnattr_init(&attr);
        if (rc != 0)
            posix_spawn_file_actions_destroy(&fa);
    }
    if (rc != 0) {
        free(env);
        if (err != nullptr)
            *err = rc;
        return -1;
    }

    // A child that kept the CGI's stdin or stderr would hold the HTTP response
    // open until it ends; inherited descriptors above 2 would leak the same
    // way. The daemon blocks the signals it takes through a signalfd, and a
    // child must not inherit that mask.
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= mode == SPAWN_GROUP ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
    if (in_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0 && mode == SPAWN_GROUP)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);

    pid_t child = -1;
    if (rc == 0)
        rc = posix_spawn(&child, path, &fa, &attr, argv, env);

    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    free(env);
    if (rc != 0) {
        if (err != nullptr)
            *err = rc;
        return -1;
    }
    return child;
}

int spawn_detached(const char* path, char* const argv[])
{
    return spawn_program(path, argv, SPAWN_DETACHED, nullptr) > 0 ? 0 : -1;
}
