#ifndef QUILLHORN_ADMIND_H
#define QUILLHORN_ADMIND_H

#include "sounds.h"

#include <stddef.h>
#include <sys/types.h>

// The largest file an upload may hold.
enum { ADMIND_UPLOAD_MAX = 50 * 1024 * 1024 };

struct admind_settings {
    char sounds[256];        // the sounds directory
    char state[256];         // holds sounds.list and the made player page
    char template_page[256]; // the page the player page is made from
    char password_file[256]; // the owner's password hash
    char control[108];       // the playback daemon's control socket
    char socket_path[108];   // this daemon's socket when started by hand
    char client_group[64];   // the web server's group, whose programs it serves
};

struct admind {
    admind_settings s;
    int sounds_fd;
    int state_fd;
    gid_t client_gid;
    // Whether the last sync found the list file unreadable, and on which line.
    int bad_line;
    unsigned upload_serial;
};

// The built-in settings.
void admind_defaults(admind_settings* s);
// Takes the options (--sounds=DIR and so on); 0, or -1 after a message.
int admind_options(admind_settings* s, int argc, char** argv);
// Opens the directories and looks up the group; 0, or -1 after a message.
int admind_open(admind* ad, const admind_settings* s);

// Brings the list file, the selectors' links in the sounds directory and the
// player page in line with the sounds directory: entries whose file is gone
// are dropped, sound files without an entry get one (the sample sounds
// conteX.wav their own selector), stale upload files are removed when
// at_start. Nothing is changed while the list file does not parse. 0, or -1.
int admind_sync(admind* ad, bool at_start);

// Serves one connection: checks the peer's credentials, reads one request,
// answers it and closes the descriptor.
void admind_serve(admind* ad, int fd);

// Whether libsndfile can open (and, when full, decode to the end) the file
// at fd; when not, why holds its reason. 0 when it can, -1 when not.
int admind_decodes(int fd, bool full, char* why, size_t size);

// One request to the playback daemon's control socket and its reply.
// The reply's length, -2 when the daemon is not reachable.
long admind_control(const char* path, const char* request, char* reply,
                    size_t size);

// Checks a password against the hash in the file: 1 when it matches, 0
// when not, -1 when no password is set.
int admind_password_check(const char* file, const char* password);

#endif
