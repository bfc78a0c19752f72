#ifndef QUILLHORN_LOCAL_H
#define QUILLHORN_LOCAL_H

#include <stddef.h>
#include <sys/types.h>

// A socket of the type (SOCK_STREAM, SOCK_SEQPACKET) connected to the local
// socket at path, close-on-exec, with send and receive timeouts of seconds.
// -1 for a path that does not fit, -2 when it cannot connect.
int local_connect(const char* path, int type, int seconds);

// A socket of the type bound to path (a stale one removed first) with the
// mode, listening. -1 for a path that does not fit, -2 when it cannot be
// bound; errno says why.
int local_listen(const char* path, int type, mode_t mode);

// Sends all n bytes at p, without SIGPIPE for a peer that went away; false
// when they could not all be sent.
bool local_send_all(int fd, const char* p, size_t n);

#endif
