#ifndef QUILLHORN_PLAYD_H
#define QUILLHORN_PLAYD_H

#include <limits.h>
#include <stddef.h>

// Words of the playback command; the file is its standard input.
#define PLAYD_MAX_WORDS 16

// The device's buffer in milliseconds: short, so that a press is heard at
// once, but a card that takes its samples in bursts (USB audio) needs more.
#define PLAYD_BUFFER_MIN 20
#define PLAYD_BUFFER_MAX 2000

struct playd_config {
    char sounds[PATH_MAX]; // the sounds directory, symlinks resolved
    char given[PATH_MAX];  // the directory as set, without trailing slashes
    char command[1024];    // the command's words, each NUL-terminated
    char* argv[PLAYD_MAX_WORDS + 1];
    int words;        // 0: the daemon plays the sound itself
    char socket[108]; // fits sockaddr_un.sun_path with its NUL
    char control[108];
    int stop_port;
    char device[128]; // the ALSA PCM
    int keep_open_ms; // how long the PCM stays open after a sound
    int buffer_ms;    // the device's buffer; a period is a quarter of it
    double gain_db;
    char gain_file[PATH_MAX];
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

// Binds the control socket, mode 0660, removing only a stale socket at its
// path. Returns the listening socket, or -2 with a message in err.
int playd_bind_control(const char* path, char* err, size_t errsize);

// Plays what is asked until SIGTERM, SIGINT or SIGHUP, then stops the sound.
// control_fd may be -1. unlink_socket and unlink_control: the daemon made
// that socket and removes it at the end. Returns the exit status.
int playd_run(playd_config* cfg, int play_fd, int stop_fd, int control_fd,
              bool unlink_socket, bool unlink_control);

#endif
