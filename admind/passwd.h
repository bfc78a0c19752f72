#ifndef QUILLHORN_PASSWD_H
#define QUILLHORN_PASSWD_H

#include <stddef.h>
#include <sys/types.h>

// Checks a new password read as one line (its newline removed): 1 to 128
// bytes, no control characters. 0, or -1.
int passwd_acceptable(const char* password);

// Writes the hash of the password to file, replacing it whole: readable by
// the owner and the group gid alone. 0, or -1 with errno set.
int passwd_store(const char* file, const char* password, gid_t gid);

#endif
