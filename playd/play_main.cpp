#include "play.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        fprintf(stderr, "quillhorn-play: %s: %s\n", path, strerror(err));
        return 1;
    }
    return 0;
}
