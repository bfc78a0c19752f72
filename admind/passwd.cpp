/*
 * Vets a password and stores its yescrypt hash. The store writes and syncs a file beside the
 * target, then renames it over the target, so a reader finds either the old hash or the whole new
 * one.
 */
#include "passwd.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int passwd_acceptable(const char* password)
{
    size_t n = strlen(password);
    if (n == 0 || n > 128)
        return -1;
    for (size_t i = 0; i < n; i++) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative and be refused as below
        // 0x20.
        unsigned char c = static_cast<unsigned char>(password[i]);
        if (c < 0x20 || c == 0x7f)
            return -1;
    }
    return 0;
}

int passwd_store(const char* file, const char* password, gid_t gid)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 takes the method's default cost; the null pointer has the library draw the random
    // salt bytes itself.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return -1;
    static crypt_data data;
    const char* hash = crypt_rn(password, salt, &data, sizeof data);
    if (hash == nullptr || hash[0] == '*') {
        errno = EINVAL;
        return -1;
    }
    char tmp[300];
    int n = snprintf(tmp, sizeof tmp, "%s.new", file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    char line[CRYPT_OUTPUT_SIZE + 2];
    int len = snprintf(line, sizeof line, "%s\n", hash);
    // Group before mode: a newly created file stays 0600 until gid owns it.
    bool ok = fchown(fd, 0, gid) == 0 && fchmod(fd, 0640) == 0 &&
              write(fd, line, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    // Kept because close and unlink may overwrite errno.
    int saved = errno;
    memset(&data, 0, sizeof data);
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok || rename(tmp, file) != 0) {
        if (ok)
            saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    return 0;
}
