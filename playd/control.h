#ifndef QUILLHORN_CONTROL_H
#define QUILLHORN_CONTROL_H

#include "player.h"

#include <poll.h>

// Connections served at once; a further one is closed at once.
#define CONTROL_CONNECTIONS 8
#define CONTROL_MAX_FDS (CONTROL_CONNECTIONS + 1)

// The control socket: another local program asks for the state, sets the
// gain or probes a sound, one request per packet, one reply each.
struct control {
    int listen_fd;
    int conn[CONTROL_CONNECTIONS];
    player* pl;
};

void control_init(control* c, int listen_fd, player* pl);

// The descriptors to poll, at most max; their count.
int control_poll_fds(control* c, pollfd* fds, int max);

// Accepts and answers what the polled descriptors hold, a bounded amount.
void control_serve(control* c, const pollfd* fds, int n);

void control_close(control* c);

// Answers one request (n bytes) into reply. Returns the reply's length.
size_t control_answer(player* pl, const char* req, size_t n, char* reply,
                      size_t size);

// Reads the gain file into *db. Returns 0, -1 when it is missing, -2 when it
// holds no gain.
int gain_file_read(const char* path, double* db);

// Writes db to the gain file atomically: a new file renamed over it.
// Returns 0, or -2 with errno set.
int gain_file_write(const char* path, double db);

#endif
