#include "play.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: quillhorn-play FILE\n");
        return 2;
    }
    const char* path = getenv("QUILLHORN_PLAYD_SOCKET");
    if (path == nullptr || path[0] == '\0')
        path = QUILLHORN_PLAYD_SOCKET;
    int err = 0;
    if (play_request(path, argv[1], &err) != 0) {
        // The handler starts the player with its output on /dev/null: a
        // press that is lost is said where the owner looks, the journal.
        openlog("quillhorn-play", LOG_PID, LOG_USER);
        syslog(LOG_ERR, "press lost: %s: %s: %s", argv[1], path, strerror(err));
        closelog();
        fprintf(stderr, "quillhorn-play: %s: %s\n", path, strerror(err));
        return 1;
    }
    return 0;
}
