#ifndef QUILLHORN_PLAYD_H
#define QUILLHORN_PLAYD_H

#include <limits.h>
#include <stddef.h>

// Words of the playback command; the file comes after them.
#define PLAYD_MAX_WORDS 16

struct playd_config {
    char sounds[PATH_MAX]; // the sounds directory, symlinks resolved
    char command[1024];    // the command's words, each NUL-terminated
    char* argv[PLAYD_MAX_WORDS + 2];
    int words;
    char socket[108]; // fits sockaddr_un.sun_path with its NUL
    int stop_port;
};

// Fills cfg from the built-in values, then the settings file (--config=FILE
// or the built-in one, which may be missing), then the other options.
// Returns 0, or -1 with a message in err.
int playd_configure(int argc, char* const argv[], playd_config* cfg, char* err,
                    size_t errsize);

// Binds the stop port on 127.0.0.1 and the play socket, mode 0660, for a
// daemon started by hand. Returns 0, -2 with a message in err when a
// socket could not be made.
int playd_bind(const playd_config* cfg, int* play_fd, int* stop_fd, char* err,
               size_t errsize);

// Plays what is asked until SIGTERM, SIGINT or SIGHUP, then stops the sound.
// unlink_socket: the daemon made the play socket and removes it at the end.
// Returns the exit status.
int playd_run(const playd_config* cfg, int play_fd, int stop_fd,
              bool unlink_socket);

#endif
