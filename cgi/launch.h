#ifndef QUILLHORN_LAUNCH_H
#define QUILLHORN_LAUNCH_H

// Starts the program at the absolute path with argv, without a shell and
// without waiting: stdio on /dev/null, a session of its own, an empty signal
// mask with every signal at its default, no descriptor above 2, and the
// environment less whatever the HTTP request supplied.
// Returns 0 when the program was started, -1 when it could not be.
int spawn_detached(const char* path, char* const argv[]);

#endif
