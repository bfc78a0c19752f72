#ifndef QUILLHORN_QH_SPAWN_H
#define QUILLHORN_QH_SPAWN_H

#include <sys/types.h>

// How the child is set apart from its starter. Either way it starts with
// stdio on /dev/null, an empty signal mask with every signal at its default,
// no descriptor above 2, and the environment less whatever an HTTP request
// may have supplied.
enum spawn_mode {
    // A session of its own: nothing ties it to the starter, which does not
    // wait for it.
    SPAWN_DETACHED,
    // A process group of its own, so that one kill ends the child and all
    // it started; the starter reaps it.
    SPAWN_GROUP,
};

// Starts the program at the absolute path with argv, without a shell and
// without waiting. Returns the child's pid, or -1 when it could not be
// started; then *err (when given) holds the reason as an errno value.
pid_t spawn_program(const char* path, char* const argv[], spawn_mode mode,
                    int* err);

// The same with the descriptor in_fd as the child's standard input.
pid_t spawn_program_input(const char* path, char* const argv[], spawn_mode mode,
                          int in_fd, int* err);

// The handler's player start: detached, 0 when started, -1 when not.
int spawn_detached(const char* path, char* const argv[]);

#endif
