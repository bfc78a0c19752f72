#ifndef QUILLHORN_PLAY_H
#define QUILLHORN_PLAY_H

// Sends one play request for file to the daemon's socket.
// Returns 0 when sent, -1 for a socket path too long, -2 when the socket
// refused it; *err then holds the errno value.
int play_request(const char* socket_path, const char* file, int* err);

#endif
