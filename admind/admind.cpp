/*
 * Keeps a directory of sounds, the list file that describes them, the selector links and the
 * player page in step, and answers client requests one at a time. Settings are filled with
 * defaults, overridden by options, then passed to admind_open, whose two directory descriptors
 * serve the later file work. A sync and an editing request both load the list afresh from disk,
 * change it in memory, save it by rename and then publish it as links and page. Several functions
 * keep large static buffers, so the code has to run in a single thread.
 */
#include "admind.h"

#include "local.h"
#include "sound.h"

#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifndef QUILLHORN_SOUNDS_DIR
// This path and the ones below are compile-time defaults: a build can define its own, and
// admind_options can still replace them at run time.
#define QUILLHORN_SOUNDS_DIR "/var/lib/quillhorn/sounds"
#endif
#ifndef QUILLHORN_STATE_DIR
#define QUILLHORN_STATE_DIR "/var/lib/quillhorn"
#endif
#ifndef QUILLHORN_PAGE_TEMPLATE
#define QUILLHORN_PAGE_TEMPLATE "/etc/quillhorn/VxMaskeB.htm"
#endif
#ifndef QUILLHORN_PASSWORD_FILE
#define QUILLHORN_PASSWORD_FILE "/etc/quillhorn/owner.passwd"
#endif
#ifndef QUILLHORN_CONTROL_SOCKET
#define QUILLHORN_CONTROL_SOCKET "/run/quillhorn/control.sock"
#endif
#ifndef QUILLHORN_ADMIN_SOCKET
#define QUILLHORN_ADMIN_SOCKET "/run/quillhorn/admin.sock"
#endif

static const char list_name[] = "sounds.list";
static const char page_name[] = "VxMaskeB.htm";
static const char upload_prefix[] = ".upload-";

// Refuses an empty value and one that does not fit together with its NUL, and leaves dest
// untouched then. A 108-byte field therefore takes at most 107 characters; a longer path is an
// error instead of being cut short.
static bool copy_setting(char* dest, size_t size, const char* v)
{
    size_t n = strlen(v);
    if (n == 0 || n >= size)
        return false;
    memcpy(dest, v, n + 1);
    return true;
}

void admind_defaults(admind_settings* s)
{
    copy_setting(s->sounds, sizeof s->sounds, QUILLHORN_SOUNDS_DIR);
    copy_setting(s->state, sizeof s->state, QUILLHORN_STATE_DIR);
    copy_setting(s->template_page, sizeof s->template_page,
                 QUILLHORN_PAGE_TEMPLATE);
    copy_setting(s->password_file, sizeof s->password_file,
                 QUILLHORN_PASSWORD_FILE);
    copy_setting(s->control, sizeof s->control, QUILLHORN_CONTROL_SOCKET);
    copy_setting(s->socket_path, sizeof s->socket_path, QUILLHORN_ADMIN_SOCKET);
    copy_setting(s->client_group, sizeof s->client_group, "www-data");
}

// Expects s to hold the defaults already, since an option that is absent leaves its field as it
// was. When an option is repeated, the last one wins.
int admind_options(admind_settings* s, int argc, char** argv)
{
    // The names include the '=', so the value starts right behind the matched prefix, and
    // "--state" without a value counts as unknown. dest points into s, so a match is stored
    // directly.
    struct option_def {
        const char* name;
        char* dest;
        size_t size;
    } const defs[] = {
        {"--sounds=", s->sounds, sizeof s->sounds},
        {"--state=", s->state, sizeof s->state},
        {"--template=", s->template_page, sizeof s->template_page},
        {"--password-file=", s->password_file, sizeof s->password_file},
        {"--control=", s->control, sizeof s->control},
        {"--socket=", s->socket_path, sizeof s->socket_path},
        {"--client-group=", s->client_group, sizeof s->client_group},
    };
    for (int i = 1; i < argc; i++) {
        bool known = false;
        for (const option_def& d : defs) {
            size_t n = strlen(d.name);
            if (strncmp(argv[i], d.name, n) != 0)
                continue;
            known = true;
            if (!copy_setting(d.dest, d.size, argv[i] + n)) {
                fprintf(stderr, "quillhorn-admind: %s: empty or too long\n", d.name);
                return -1;
            }
        }
        if (!known) {
            fprintf(stderr, "quillhorn-admind: unknown option %s\n", argv[i]);
            return -1;
        }
    }
    return 0;
}

int admind_open(admind* ad, const admind_settings* s)
{
    ad->s = *s;
    ad->bad_line = 0;
    ad->upload_serial = 0;
    // Holding the directories open ties the later openat, renameat and unlinkat calls to these two
    // directories, even if their paths are renamed while the daemon runs.
    ad->sounds_fd = open(s->sounds, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ad->state_fd = open(s->state, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ad->sounds_fd < 0 || ad->state_fd < 0) {
        fprintf(stderr, "quillhorn-admind: cannot open %s: %s\n",
                ad->sounds_fd < 0 ? s->sounds : s->state, strerror(errno));
        return -1;
    }
    group g;
    group* found = nullptr;
    char buf[4096];
    // getgrnam_r returns 0 for a group that does not exist and reports that by a null result, so
    // both have to be checked. The strings of g live in buf, but just the number is kept.
    if (getgrnam_r(s->client_group, &g, buf, sizeof buf, &found) != 0 ||
        found == nullptr) {
        fprintf(stderr, "quillhorn-admind: no group %s\n", s->client_group);
        return -1;
    }
    ad->client_gid = g.gr_gid;
    return 0;
}

// Reads the whole file at dirfd/name into buf (size bytes, NUL-terminated).
// The length, -1 when it is missing, -2 when it cannot be read or is too
// big.
static long read_file(int dirfd, const char* name, char* buf, size_t size)
{
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, which counts as
    // unreadable (-2), not as missing.
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? -1 : -2;
    size_t got = 0;
    for (;;) {
        // One byte is kept for the NUL, and a file that fills the rest is refused before its end
        // is seen. With size 512, a file of 510 bytes is accepted and one of 511 gives -2.
        if (got == size - 1) {
            close(fd);
            return -2;
        }
        ssize_t r = read(fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            close(fd);
            return -2;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    buf[got] = '\0';
    return static_cast<long>(got);
}

// write may take just part of the data, for instance when the disk fills up, so the loop goes on
// from where it stopped. On failure errno is left for the caller, and a part may already be
// written.
static bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Replaces dirfd/name by the text whole or not at all: a temporary file
// written and synced, then renamed over it. 0, or -1 with errno set.
static int replace_file(int dirfd, const char* name, const char* text, size_t n)
{
    // The leading dot matters twice: adopt_files skips such names, and the watch in main does not
    // count them as a change. The buffer is sized for the short fixed names passed in here.
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".%s.new", name);
    int fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    0644);
    if (fd < 0)
        return -1;
    // The data is synced before the rename; otherwise a crash could leave the final name on a file
    // whose contents never reached the disk. fchmod sets the mode regardless of the umask.
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text, n) && fsync(fd) == 0;
    // Kept because close and unlinkat below may overwrite errno, while callers tell a full disk
    // from other errors by it.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok || renameat(dirfd, tmp, dirfd, name) != 0) {
        if (ok)
            saved = errno;
        unlinkat(dirfd, tmp, 0);
        errno = saved;
        return -1;
    }
    // Syncs the directory so that the rename itself survives a crash. Its result is not part of
    // the return value, as the new file is already in place.
    fsync(dirfd);
    return 0;
}

// Points dirfd/name at target by a symbolic link made aside and renamed
// over it; nothing is done when it already does.
static int ensure_link(int dirfd, const char* name, const char* target)
{
    char have[512];
    ssize_t n = readlinkat(dirfd, name, have, sizeof have - 1);
    if (n >= 0) {
        // readlinkat does not terminate the text. A missing name or a regular file makes it fail,
        // and the code then goes on to put the link in place.
        have[n] = '\0';
        if (strcmp(have, target) == 0)
            return 0;
    }
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".%s.link", name);
    // symlinkat fails if the name exists, so a leftover from an interrupted run has to go first.
    // For the same reason the final name is replaced by rename, which leaves no moment without a
    // link.
    unlinkat(dirfd, tmp, 0);
    if (symlinkat(target, dirfd, tmp) != 0)
        return -1;
    if (renameat(dirfd, tmp, dirfd, name) != 0) {
        unlinkat(dirfd, tmp, 0);
        return -1;
    }
    return 0;
}

int admind_decodes(int fd, bool full, char* why, size_t size)
{
    // The daemon's own opening, so that a sound kept here is one it plays.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The duplicate shares its file offset with fd. After an upload that offset stands at the end
    // of the written data, so it must go back to 0 before decoding.
    if (own < 0 || lseek(own, 0, SEEK_SET) != 0) {
        snprintf(why, size, "%s", strerror(errno));
        if (own >= 0)
            close(own);
        return -1;
    }
    // libsndfile is loaded for the check alone: uploads are rare.
    libs lib = {};
    sound s;
    if (sound_open_fd(&lib, own, &s, why, size) != 0) {
        libs_drop(&lib);
        return -1;
    }
    int result = 0;
    if (full) {
        static float buf[8192];
        // Converts the buffer size from samples to frames, as a frame holds one sample per
        // channel: 8192 samples are 4096 frames in stereo and 1365 with six channels.
        long per = static_cast<long>(sizeof buf / sizeof buf[0]) / s.info.channels;
        long long frames = 0;
        for (;;) {
            long got = sound_read(&s, buf, per);
            if (got <= 0)
                break;
            frames += got;
        }
        // The read loop ends both at the end of the file and on an error, so the error is asked
        // for separately. A file that opens and ends cleanly but yields no frame is refused as
        // well.
        if (sound_error(&s, why, size) != 0) {
            result = -1;
        } else if (frames == 0) {
            snprintf(why, size, "no samples");
            result = -1;
        }
    }
    sound_close(&s);
    libs_drop(&lib);
    return result;
}

// Opens the file by name for admind_decodes and closes it again. A link is not followed and is
// reported as an error in why.
static int decodes_at(int dirfd, const char* name, bool full, char* why,
                      size_t size)
{
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    }
    int r = admind_decodes(fd, full, why, size);
    close(fd);
    return r;
}

// Does not follow links, so the conteX.wav links that sync_links makes are not mistaken for
// sounds, and a list entry whose file has become a link counts as gone.
static bool is_regular(int dirfd, const char* name)
{
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

// The list as the file has it; a missing file is an empty list. 0, -1 for
// a file that does not parse (ad->bad_line says where), -2 unreadable.
static int load_list(admind* ad, sound_list* list, char* text, size_t size,
                     long* len)
{
    *len = read_file(ad->state_fd, list_name, text, size);
    if (*len == -1) {
        *len = 0;
        text[0] = '\0';
        list->count = 0;
        return 0;
    }
    if (*len < 0)
        return -2;
    int line = 0;
    if (sound_list_parse(text, static_cast<size_t>(*len), list, &line) != 0) {
        // Kept in ad because both admind_sync's message and the "error list N" answer of
        // do_request report the line.
        ad->bad_line = line;
        return -1;
    }
    ad->bad_line = 0;
    return 0;
}

// Formats the list into memory first, so one that does not fit leaves the old file untouched.
// errno is set in that case too, since callers look at it after each failure.
static int save_list(admind* ad, const sound_list* list)
{
    static char text[SOUNDS_TEXT_MAX];
    long n = sound_list_format(list, text, sizeof text);
    if (n < 0) {
        errno = EFBIG;
        return -1;
    }
    return replace_file(ad->state_fd, list_name, text, static_cast<size_t>(n));
}

// The sample sounds conteX.wav first, in the order of their selectors (so
// that "Klang 1" to "Klang 6" keep their places and "Klang 0" follows), then
// the rest by name.
static int by_name(const void* a, const void* b)
{
    const char* x = *static_cast<char* const*>(a);
    const char* y = *static_cast<char* const*>(b);
    char sx = sound_link_selector(x);
    char sy = sound_link_selector(y);
    // Two sample sounds compare by rank. If just one of the names is a sample it sorts first, so
    // "conte3.wav" comes before "bell.wav" although strcmp would put it after.
    if (sx != 0 && sy != 0)
        return sound_selector_rank(sx) - sound_selector_rank(sy);
    if (sx != 0 || sy != 0)
        return sx != 0 ? -1 : 1;
    return strcmp(x, y);
}

// Adds an entry for each sound file of the directory the list lacks.
static bool adopt_files(admind* ad, sound_list* list, bool at_start)
{
    // closedir closes the descriptor it was given, so it gets a duplicate and ad->sounds_fd stays
    // open.
    int fd = dup(ad->sounds_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The duplicate shares its directory position with sounds_fd, which an earlier sync left at
    // the end. Without the rewind a second sync would find no files.
    rewinddir(d);
    enum { NAMES = 256 };
    static char names[NAMES][SOUND_FILE_MAX + 1];
    char* order[NAMES];
    int count = 0;
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        // Done just at start, when no upload of this process can be under way; such files are
        // leftovers of an interrupted run.
        if (at_start && strncmp(name, upload_prefix, sizeof upload_prefix - 1) == 0) {
            unlinkat(ad->sounds_fd, name, 0);
            continue;
        }
        // Names beginning with a dot cover ".", ".." and temporary files. Once 256 candidates are
        // collected, further names are passed over in this run.
        if (name[0] == '.' || count == NAMES || strlen(name) > SOUND_FILE_MAX ||
            sound_find_file(list, name) >= 0)
            continue;
        if (!is_regular(ad->sounds_fd, name))
            continue;
        memcpy(names[count], name, strlen(name) + 1);
        order[count] = names[count];
        count++;
    }
    closedir(d);
    // The order decides who gets which selector. Sample sounds come first and claim their own;
    // otherwise "bell.wav" could be given the free selector 3 before "conte3.wav" is looked at.
    qsort(order, static_cast<size_t>(count), sizeof order[0], by_name);

    bool changed = false;
    for (int i = 0; i < count; i++) {
        const char* name = order[i];
        char why[128];
        if (!sound_file_name_ok(name)) {
            fprintf(stderr, "not taken into the list: unusable file name\n");
            continue;
        }
        char sel = sound_link_selector(name);
        // A sample sound is tied to the selector in its name, so it is left out when that one is
        // in use instead of getting another. Files without a selector in their name take a free
        // one.
        if (sel != 0 && sound_find(list, sel) >= 0) {
            fprintf(stderr, "not taken into the list %s: selector %c is taken\n",
                    name, sel);
            continue;
        }
        if (sel == 0)
            sel = sound_free_selector(list);
        if (sel == 0 || list->count == SOUNDS_MAX) {
            fprintf(stderr, "not taken into the list %s: all 62 selectors are taken\n",
                    name);
            continue;
        }
        // With full false just the opening is tested, not the decoding to the end as for an
        // upload. It comes after the cheaper checks, so a file that cannot be listed is not
        // opened.
        if (decodes_at(ad->sounds_fd, name, false, why, sizeof why) != 0) {
            fprintf(stderr, "not taken into the list %s: %s\n", name, why);
            continue;
        }
        sound_entry* e = &list->items[list->count++];
        e->selector = sel;
        memcpy(e->file, name, strlen(name) + 1);
        e->label[0] = '\0';
        if (sound_link_selector(name) != 0) {
            // The sample sounds keep the name the page gave them.
            snprintf(e->label, sizeof e->label, "Klang %c", sel);
        }
        fprintf(stderr, "taken into the list: %s as %c\n", name, sel);
        changed = true;
    }
    return changed;
}

// The selectors' links: conteX.wav points at the file of X's entry, and a
// link of a selector without an entry goes.
static void sync_links(admind* ad, const sound_list* list)
{
    // The range from '0' to 'z' also contains punctuation between the digits and letters, which
    // sound_is_selector filters out.
    for (char c = '0'; c <= 'z'; c++) {
        if (!sound_is_selector(c))
            continue;
        // "conteX.wav" is 10 characters, plus the NUL.
        char name[11];
        sound_link_name(c, name);
        int i = sound_find(list, c);
        struct stat st;
        bool exists = fstatat(ad->sounds_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (i < 0) {
            // Without an entry just a link is removed. A regular file of that name is somebody's
            // sound and stays.
            if (exists && S_ISLNK(st.st_mode))
                unlinkat(ad->sounds_fd, name, 0);
            continue;
        }
        const char* file = list->items[i].file;
        // The entry's file already bears the selector's name, as an adopted sample sound does. A
        // link here would replace the sound by a link to itself.
        if (strcmp(file, name) == 0)
            continue;
        if (exists && !S_ISLNK(st.st_mode)) {
            fprintf(stderr, "selector %c: %s is a file of its own, not a link\n", c,
                    name);
            continue;
        }
        // The target is a bare file name, which resolves inside the sounds directory because the
        // link lies there too.
        if (ensure_link(ad->sounds_fd, name, file) != 0)
            fprintf(stderr, "selector %c: cannot link %s: %s\n", c, name,
                    strerror(errno));
    }
}

// The player page from the template; a template without the markers (a
// page made by hand) is served as it is, through a link.
static void sync_page(admind* ad, const sound_list* list)
{
    static char tmpl[SOUNDS_TEXT_MAX];
    static char page[SOUNDS_TEXT_MAX];
    static char have[SOUNDS_TEXT_MAX];
    long n = read_file(AT_FDCWD, ad->s.template_page, tmpl, sizeof tmpl);
    if (n < 0) {
        fprintf(stderr, "cannot read the page template %s\n", ad->s.template_page);
        return;
    }
    long len = sound_page_render(tmpl, static_cast<size_t>(n), list, page, sizeof page);
    if (len == -1) {
        if (ensure_link(ad->state_fd, page_name, ad->s.template_page) != 0)
            fprintf(stderr, "cannot link the page: %s\n", strerror(errno));
        return;
    }
    if (len < 0) {
        fprintf(stderr, "the player page does not fit\n");
        return;
    }
    // A page that is currently a link counts as absent, so that it is replaced by a real file even
    // if the text behind it is the same.
    long old = is_regular(ad->state_fd, page_name)
                   ? read_file(ad->state_fd, page_name, have, sizeof have)
                   : -1;
    // An unchanged page must not be rewritten: the rename would raise an event in the watched
    // state directory, and main would answer it with another sync, without end.
    if (old == len && memcmp(have, page, static_cast<size_t>(len)) == 0)
        return;
    if (replace_file(ad->state_fd, page_name, page, static_cast<size_t>(len)) != 0)
        fprintf(stderr, "cannot write the player page: %s\n", strerror(errno));
}

// Brings links and page in line with a list just saved.
static void publish(admind* ad, const sound_list* list)
{
    sync_links(ad, list);
    sync_page(ad, list);
}

int admind_sync(admind* ad, bool at_start)
{
    static char text[SOUNDS_TEXT_MAX];
    static char now[SOUNDS_TEXT_MAX];
    sound_list list;
    long len = 0;
    int r = load_list(ad, &list, text, sizeof text, &len);
    if (r == -1) {
        fprintf(stderr, "%s line %d is not understood: nothing changed\n", list_name,
                ad->bad_line);
        return -1;
    }
    if (r < 0) {
        fprintf(stderr, "cannot read %s\n", list_name);
        return -1;
    }
    bool changed = false;
    // The index moves on just when the entry stays; after a removal the same index has to be
    // looked at again.
    for (int i = 0; i < list.count;) {
        if (is_regular(ad->sounds_fd, list.items[i].file)) {
            i++;
            continue;
        }
        fprintf(stderr, "dropped from the list: %s is gone\n", list.items[i].file);
        sound_remove(&list, i);
        changed = true;
    }
    if (adopt_files(ad, &list, at_start))
        changed = true;
    long n = sound_list_format(&list, now, sizeof now);
    // A missing file is written even when nothing changed, so an empty sounds directory still ends
    // up with a list file.
    bool missing = read_file(ad->state_fd, list_name, text, sizeof text) == -1;
    if ((changed || missing) && n >= 0 && save_list(ad, &list) != 0)
        fprintf(stderr, "cannot write %s: %s\n", list_name, strerror(errno));
    // Runs even when the list is unchanged, because the template may have been edited or a link
    // removed by hand.
    publish(ad, &list);
    return 0;
}

long admind_control(const char* path, const char* request, char* reply,
                    size_t size)
{
    if (size == 0)
        return -2;
    int fd = local_connect(path, SOCK_SEQPACKET, 3);
    if (fd < 0)
        return -2;
    long result = -2;
    // The socket keeps message boundaries, so one send is the whole request and one recv the whole
    // reply, with no terminator on the wire. An empty reply is reported like an unreachable
    // daemon.
    if (send(fd, request, strlen(request), MSG_NOSIGNAL) >= 0) {
        ssize_t n = recv(fd, reply, size - 1, 0);
        if (n > 0) {
            reply[n] = '\0';
            result = n;
        }
    }
    close(fd);
    return result;
}

int admind_password_check(const char* file, const char* password)
{
    char hash[512];
    long n = read_file(AT_FDCWD, file, hash, sizeof hash);
    // Trims the newline an editor or echo leaves at the end, which would otherwise make the length
    // comparison below fail.
    while (n > 0 && (hash[n - 1] == '\n' || hash[n - 1] == ' '))
        hash[--n] = '\0';
    // A missing, empty or unreadable file ends here alike. As this comes before the test for an
    // empty password, a client can send an empty one to learn whether a password is set.
    if (n <= 0)
        return -1;
    if (password[0] == '\0')
        return 0;
    static crypt_data data;
    memset(&data, 0, sizeof data);
    // The stored hash also serves as the setting: crypt takes the method and salt from its
    // beginning. A result starting with '*' is crypt's failure mark, not a hash.
    const char* got = crypt_rn(password, hash, &data, sizeof data);
    if (got == nullptr || got[0] == '*')
        return 0;
    size_t len = strlen(got);
    if (len != static_cast<size_t>(n))
        return 0;
    unsigned char diff = 0;
    // Runs over the whole length and collects the differences, so the time taken does not tell how
    // many leading characters match.
    for (size_t i = 0; i < len; i++)
        diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
    return diff == 0 ? 1 : 0;
}

// A buffered reader of one connection.
struct conn {
    int fd;
    char buf[65536];
    // The unread bytes lie from pos up to len, with pos <= len <= sizeof buf. Whatever arrived
    // behind a line stays there for the next reader.
    size_t pos;
    size_t len;
};

// Reads more bytes behind those still unread. The unread rest is moved to the front when the
// buffer is filled to its end. False at the end of the stream, on an error or on a timeout.
static bool conn_fill(conn* c)
{
    if (c->pos == c->len)
        c->pos = c->len = 0;
    if (c->len == sizeof c->buf) {
        memmove(c->buf, c->buf + c->pos, c->len - c->pos);
        c->len -= c->pos;
        c->pos = 0;
    }
    for (;;) {
        ssize_t r = read(c->fd, c->buf + c->len, sizeof c->buf - c->len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c->len += static_cast<size_t>(r);
        return true;
    }
}

// Reads one line without its newline; false at the end, on a timeout or
// for a line longer than size - 1.
static bool conn_line(conn* c, char* out, size_t size)
{
    for (;;) {
        char* nl = static_cast<char*>(memchr(c->buf + c->pos, '\n', c->len - c->pos));
        if (nl != nullptr) {
            size_t n = static_cast<size_t>(nl - (c->buf + c->pos));
            if (n >= size)
                return false;
            memcpy(out, c->buf + c->pos, n);
            out[n] = '\0';
            c->pos += n + 1;
            return true;
        }
        // Having size bytes without a newline already means the line is too long. With size 32, 31
        // buffered bytes still lead to another read, but 32 end it.
        if (c->len - c->pos >= size || !conn_fill(c))
            return false;
    }
}

static void reply(int fd, const char* text)
{
    local_send_all(fd, text, strlen(text));
}

static bool name_taken(const char* name, void* ctx)
{
    const admind* ad = static_cast<const admind*>(ctx);
    struct stat st;
    // Links count as taken as well. An error other than ENOENT also means taken, so a name is used
    // just when it is known to be free.
    return fstatat(ad->sounds_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           errno != ENOENT;
}

// The rest of an upload after "go": chunks "LENGTH\n" and their bytes, "0\n"
// at the end, written to out. Returns the error word, or null when the file
// is complete; *gone is set when the peer went away before the end.
static const char* receive_upload(conn* c, int out, bool* gone)
{
    const char* err = nullptr;
    long long total = 0;
    *gone = false;
    for (;;) {
        char line[32];
        if (!conn_line(c, line, sizeof line)) {
            *gone = true;
            return "gone";
        }
        char* end = nullptr;
        long long n = strtoll(line, &end, 10);
        // The line must be a plain number up to 1 MiB; a value too big for strtoll becomes
        // LLONG_MAX and fails as well. After a bad length the next chunk cannot be located, so
        // gone is set and do_add drops the connection without an answer.
        if (end == line || *end != '\0' || n < 0 || n > 1024 * 1024) {
            *gone = true;
            return "protocol";
        }
        if (n == 0)
            return err;
        total += n;
        // Fifty full chunks of 1 MiB just fit the limit. A chunk that would pass it is not
        // written, not even in part.
        if (total > ADMIND_UPLOAD_MAX && err == nullptr)
            err = "toobig";
        while (n > 0) {
            if (c->pos == c->len && !conn_fill(c)) {
                *gone = true;
                return "gone";
            }
            size_t take = c->len - c->pos;
            if (static_cast<long long>(take) > n)
                take = static_cast<size_t>(n);
            // After the first error the bytes are still read but no longer written. The client can
            // so finish sending, and then finds the answer instead of a blocked connection.
            if (err == nullptr && !write_all(out, c->buf + c->pos, take))
                err = errno == ENOSPC || errno == EDQUOT ? "full" : "io";
            c->pos += take;
            n -= static_cast<long long>(take);
        }
    }
}

static void do_add(admind* ad, conn* c, sound_list* list, const char* upload)
{
    // Checked before "go", so the client does not send a whole file for which there is no place.
    if (list->count >= SOUNDS_MAX || sound_free_selector(list) == 0) {
        reply(c->fd, "error count\n");
        return;
    }
    char name[SOUND_FILE_MAX + 1];
    if (sound_safe_name(upload, name_taken, ad, name, sizeof name) != 0) {
        reply(c->fd, "error name\n");
        return;
    }
    char tmp[64];
    snprintf(tmp, sizeof tmp, "%s%ld-%u", upload_prefix, static_cast<long>(getpid()),
             ++ad->upload_serial);
    // Opened for reading too, because admind_decodes checks the upload through a duplicate of this
    // descriptor. The file lies in the sounds directory, so the later rename stays within one
    // filesystem.
    int out = openat(ad->sounds_fd, tmp,
                     O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        reply(c->fd, errno == ENOSPC ? "error full\n" : "error io\n");
        return;
    }
    fchmod(out, 0644);
    reply(c->fd, "go\n");
    bool gone = false;
    const char* err = receive_upload(c, out, &gone);
    char why[160] = "";
    if (err == nullptr && fsync(out) != 0)
        err = errno == ENOSPC || errno == EDQUOT ? "full" : "io";
    if (err == nullptr && admind_decodes(out, true, why, sizeof why) != 0)
        err = "notsound";
    close(out);
    // The owner may have edited the list by hand while the file came in:
    // the entry goes into the list as it is now, which the save keeps.
    static char text[SOUNDS_TEXT_MAX];
    long len = 0;
    if (err == nullptr) {
        int r = load_list(ad, list, text, sizeof text, &len);
        if (r == -1)
            err = "list";
        else if (r < 0)
            err = "io";
        else if (list->count >= SOUNDS_MAX || sound_free_selector(list) == 0)
            err = "count";
    }
    // Chosen from the list just reloaded, since a selector that was free before the upload may
    // have been taken meanwhile.
    char sel = sound_free_selector(list);
    if (err == nullptr &&
        renameat2(ad->sounds_fd, tmp, ad->sounds_fd, name, RENAME_NOREPLACE) != 0)
        err = "io";
    if (err != nullptr) {
        unlinkat(ad->sounds_fd, tmp, 0);
        if (gone)
            return;
        char msg[256];
        snprintf(msg, sizeof msg, "error %s %s\n", err, why);
        reply(c->fd, msg);
        fprintf(stderr, "upload of %s refused: %s %s\n", name, err, why);
        return;
    }
    sound_entry* e = &list->items[list->count++];
    e->selector = sel;
    memcpy(e->file, name, strlen(name) + 1);
    e->label[0] = '\0';
    // The file gets its final name before the list mentions it, so a saved entry does not point at
    // a file still to come. If the save fails, the file is removed and the entry taken back.
    if (save_list(ad, list) != 0) {
        int saved = errno;
        unlinkat(ad->sounds_fd, name, 0);
        list->count--;
        reply(c->fd, saved == ENOSPC || saved == EDQUOT ? "error full\n" : "error io\n");
        return;
    }
    fsync(ad->sounds_fd);
    publish(ad, list);
    fprintf(stderr, "added %s as %c\n", name, sel);
    char msg[SOUND_FILE_MAX + 16];
    snprintf(msg, sizeof msg, "ok %c\t%s\n", sel, name);
    reply(c->fd, msg);
}

static void do_list(admind* ad, int fd, const sound_list* list)
{
    char gain[64];
    char status[256];
    if (admind_control(ad->s.control, "gain", gain, sizeof gain) < 0)
        snprintf(gain, sizeof gain, "-");
    if (admind_control(ad->s.control, "status", status, sizeof status) < 0)
        snprintf(status, sizeof status, "-");
    // Tabs and newlines separate the fields and lines of the answer, so those in the daemon's text
    // become spaces.
    for (char* p = status; *p != '\0'; p++)
        if (*p == '\n' || *p == '\t')
            *p = ' ';
    for (char* p = gain; *p != '\0'; p++)
        if (*p == '\n' || *p == '\t')
            *p = ' ';
    char line[512];
    // Fits with room to spare: at most 63 characters of gain, 255 of status and 17 of fixed text
    // make 335.
    snprintf(line, sizeof line, "ok\ngain\t%s\nstatus\t%s\n", gain, status);
    reply(fd, line);
    for (int i = 0; i < list->count; i++) {
        const sound_entry* e = &list->items[i];
        char label[SOUND_FILE_MAX + 1];
        sound_label_of(e, label, sizeof label);
        snprintf(line, sizeof line, "sound\t%c\t%s\t%s\n", e->selector, label, e->file);
        reply(fd, line);
    }
}

// Splits the request line at tabs into at most max fields.
static int split_fields(char* line, char** fields, int max)
{
    int n = 0;
    for (char* p = line; n < max;) {
        // Even an empty line yields one field, so the command f[0] exists in do_request. Once max
        // is reached, further tabs stay inside the last field.
        fields[n++] = p;
        char* tab = strchr(p, '\t');
        if (tab == nullptr)
            break;
        *tab = '\0';
        p = tab + 1;
    }
    return n;
}

static void do_request(admind* ad, conn* c, char** f, int n)
{
    static char text[SOUNDS_TEXT_MAX];
    sound_list list;
    long len = 0;
    int r = load_list(ad, &list, text, sizeof text, &len);
    if (r == -1) {
        char msg[64];
        snprintf(msg, sizeof msg, "error list %d\n", ad->bad_line);
        reply(c->fd, msg);
        return;
    }
    if (r < 0) {
        reply(c->fd, "error io\n");
        return;
    }
    // The list, add and gain commands do not name an existing sound, so they are handled before
    // the selector lookup. With max 4, a surplus field shows in n: "rename", "3", "a", "b" gives 4
    // and matches no command.
    const char* cmd = f[0];
    if (strcmp(cmd, "list") == 0 && n == 1) {
        do_list(ad, c->fd, &list);
        return;
    }
    if (strcmp(cmd, "add") == 0 && n == 2) {
        do_add(ad, c, &list, f[1]);
        return;
    }
    if (strcmp(cmd, "gain") == 0 && n == 2) {
        char req[64];
        char got[64];
        snprintf(req, sizeof req, "gain %.20s", f[1]);
        long g = admind_control(ad->s.control, req, got, sizeof got);
        if (g < 0) {
            reply(c->fd, "error daemon\n");
        } else if (strncmp(got, "gain ", 5) != 0) {
            reply(c->fd, "error gain\n");
        } else {
            char msg[80];
            snprintf(msg, sizeof msg, "ok %s\n", got + 5);
            reply(c->fd, msg);
            fprintf(stderr, "gain set to %s dB\n", got + 5);
        }
        return;
    }
    // The commands from here on name a sound by a single-character selector. An unknown command
    // without a valid selector is therefore answered with "nosound", not "unknown".
    int i = n >= 2 && strlen(f[1]) == 1 ? sound_find(&list, f[1][0]) : -1;
    if (i < 0) {
        reply(c->fd, "error nosound\n");
        return;
    }
    sound_entry* e = &list.items[i];
    char sel = e->selector;
    if (strcmp(cmd, "rename") == 0 && n == 3) {
        // An empty label is allowed and clears the one the entry had.
        if (f[2][0] != '\0' && !sound_label_ok(f[2])) {
            reply(c->fd, "error label\n");
            return;
        }
        memcpy(e->label, f[2], strlen(f[2]) + 1);
    } else if (strcmp(cmd, "move") == 0 && n == 3 &&
               (strcmp(f[2], "up") == 0 || strcmp(f[2], "down") == 0)) {
        if (sound_move(&list, sel, f[2][0] == 'u' ? -1 : 1) != 0) {
            reply(c->fd, "error edge\n");
            return;
        }
    } else if (strcmp(cmd, "delete") == 0 && n == 2) {
        char file[SOUND_FILE_MAX + 1];
        // Copied first, because e points into the list that sound_remove changes, and the name is
        // needed for the unlink afterwards.
        memcpy(file, e->file, sizeof file);
        sound_remove(&list, i);
        // The list is saved before the file is removed, so a failed save leaves both the entry and
        // its sound in place.
        if (save_list(ad, &list) != 0) {
            reply(c->fd, "error io\n");
            return;
        }
        if (unlinkat(ad->sounds_fd, file, 0) != 0 && errno != ENOENT)
            fprintf(stderr, "cannot remove %s: %s\n", file, strerror(errno));
        publish(ad, &list);
        fprintf(stderr, "deleted %s (%c)\n", file, sel);
        reply(c->fd, "ok\n");
        return;
    } else {
        reply(c->fd, "error unknown\n");
        return;
    }
    // Reached by rename and move, which so far have changed just the list in memory; add and
    // delete save for themselves.
    if (save_list(ad, &list) != 0) {
        reply(c->fd, errno == ENOSPC ? "error full\n" : "error io\n");
        return;
    }
    publish(ad, &list);
    fprintf(stderr, "%s %c\n", cmd, sel);
    reply(c->fd, "ok\n");
}

static bool peer_allowed(const admind* ad, int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    // Admits root, the daemon's own user, and a peer whose effective group was the client group
    // when it connected. Supplementary groups are not part of these credentials.
    return cred.uid == 0 || cred.uid == geteuid() || cred.gid == ad->client_gid;
}

// Takes over fd and closes it on each path. The client sends two lines, the password and then the
// tab-separated request; for an add, the chunks follow on the same connection.
void admind_serve(admind* ad, int fd)
{
    static conn c;
    c.fd = fd;
    c.pos = c.len = 0;
    if (!peer_allowed(ad, fd)) {
        fprintf(stderr, "refused a client without the credentials\n");
        close(fd);
        return;
    }
    // Requests are served one after another, so a silent client would hold up the others and the
    // syncs. The 30 seconds apply to a single read or write, not to the whole upload.
    timeval limit = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char password[256];
    char line[1024];
    char* fields[4];
    if (conn_line(&c, password, sizeof password) && conn_line(&c, line, sizeof line)) {
        int n = split_fields(line, fields, 4);
        int ok = admind_password_check(ad->s.password_file, password);
        if (ok < 0) {
            reply(fd, "nopassword\n");
        } else if (ok == 0) {
            // A wrong guess costs the guesser a second, and every other
            // client with it: the daemon serves one at a time.
            if (password[0] != '\0') {
                fprintf(stderr, "wrong password\n");
                sleep(1);
            }
            reply(fd, "denied\n");
        } else {
            do_request(ad, &c, fields, n);
        }
    }
    memset(password, 0, sizeof password);
    close(fd);
}
