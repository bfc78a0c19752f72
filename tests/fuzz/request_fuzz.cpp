// libFuzzer target over the request input. An input is a request as the web
// server hands it over: lines "NAME=value" up to the first empty line give
// the CGI variables, the rest is the body on standard input. The functions
// of the handler run in one process, as both sides of the driver would, with
// standard output caught in memory, no trace channel and no stop sender. The
// player's start is replaced below, so nothing is forked or started.
#include "qh_spawn.h"
#include "quillhorn.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

const char* const kVariables[] = {
    "REQUEST_METHOD", "HTTP_HOST",    "REMOTE_HOST",    "REMOTE_ADDR",
    "DOCUMENT_ROOT",  "CONTENT_TYPE", "CONTENT_LENGTH", "QUERY_STRING",
    "QUILLHORN_WAVE_FILE", "HTTP_ORIGIN", "HTTP_SEC_FETCH_SITE", "QUILLHORN_ALLOWED_HOSTS",
    "HTTPS",
};

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kPage = "<html><form method=post action=\"?play\"></form></html>\n";
const std::string kErrorTop = "<HTML>\n<BODY>\n<H3>";
const std::string kErrorEnd = "</H3><P>\n</BODY>\n</HTML>\n";
const std::string kNotRecognised = "Fehler: URL nicht erkannt, query_string=";

char saved_doc_root[sizeof doc_root];
char saved_wave_file[sizeof wave_file];
int in_fd = -1;
int out_fd = -1;

struct Spawn {
    int calls;
    std::string path;
    std::string arg;
    bool argv_ok;
} spawned;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "request_fuzz: %s\n", what);
        abort();
    }
}

bool starts_with(const std::string& s, const std::string& p)
{
    return s.compare(0, p.size(), p) == 0;
}

std::string error_page(const std::string& status, const std::string& shown)
{
    return "Status: " + status + "\n" + kHeader + kErrorTop + shown + kErrorEnd;
}

// Undoes the four references the error page uses; false when the text holds
// a character that should have been replaced, or an ampersand that starts
// none of them.
bool unescape(const std::string& s, std::string* out)
{
    static const char* const refs[][2] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
    out->clear();
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '<' || c == '>' || c == '"')
            return false;
        if (c != '&') {
            *out += c;
            i++;
            continue;
        }
        bool known = false;
        for (const auto& r : refs) {
            if (s.compare(i, strlen(r[0]), r[0]) == 0) {
                *out += r[1];
                i += strlen(r[0]);
                known = true;
                break;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

std::string take_output()
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    lseek(out_fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

void reset_file(int fd, const uint8_t* data, size_t size)
{
    check(ftruncate(fd, 0) == 0, "ftruncate");
    lseek(fd, 0, SEEK_SET);
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        check(n > 0, "write to a memory file");
        data += n;
        size -= static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
}

// The sound side with the body: a stop, or one start of the player on the
// template with its first "?" replaced by a letter or a digit.
void check_sound_side(const char* body)
{
    if (strstr(body, "STOP") != nullptr) {
        check(spawned.calls == 0, "a stop request started the player");
        return;
    }
    check(spawned.calls == 1, "the player was not started exactly once");
    check(spawned.argv_ok, "the player's argv is not {player, wave file}");
    check(spawned.path == exe_dir, "another program than the player was started");
    const std::string tmpl = wave_file;
    const std::string& path = spawned.arg;
    size_t q = tmpl.find('?');
    if (q == std::string::npos) {
        check(path == tmpl, "the wave file differs from a template without '?'");
        return;
    }
    check(path.size() == tmpl.size(), "the wave file path changed length");
    char c = path[q];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    check(alnum, "the selector is not a letter or a digit");
    check(path.compare(0, q, tmpl, 0, q) == 0 &&
              path.compare(q + 1, std::string::npos, tmpl, q + 1, std::string::npos) == 0,
          "the wave file differs from the template outside the selector");
}

void check_not_recognised(const std::string& out)
{
    const std::string top = "Status: 400 Bad Request\n" + kHeader + kErrorTop + kNotRecognised;
    check(starts_with(out, top), "the error page does not begin as it should");
    check(out.size() >= top.size() + kErrorEnd.size() &&
              out.compare(out.size() - kErrorEnd.size(), kErrorEnd.size(), kErrorEnd) == 0,
          "the error page does not end as it should");
    std::string shown;
    check(unescape(out.substr(top.size(), out.size() - top.size() - kErrorEnd.size()), &shown),
          "the error page shows request text unescaped");
    const std::string qs = query_string;
    check(starts_with(qs, shown), "the error page shows other than the query string");
    check(shown.size() == std::min<size_t>(qs.size(), 471),
          "the error page cut the query string short");
}

char page_dir[] = "/tmp/qh-fuzz.XXXXXX";

void remove_page_dir()
{
    std::string d = page_dir;
    unlink((d + "/www/VxMaskeB.htm").c_str());
    rmdir((d + "/www").c_str());
    rmdir(d.c_str());
}

} // namespace

// Stands in for the launcher: records the call and starts nothing.
int spawn_detached(const char* path, char* const argv[])
{
    spawned.calls++;
    spawned.path = path;
    spawned.argv_ok = argv != nullptr && argv[0] != nullptr &&
                      strcmp(argv[0], path) == 0 && argv[1] != nullptr &&
                      argv[2] == nullptr;
    spawned.arg = spawned.argv_ok ? argv[1] : "";
    return -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A form page under a relative document root "www", so that inputs can
    // name it wherever the fuzzer runs.
    if (mkdtemp(page_dir) == nullptr || chdir(page_dir) != 0 || mkdir("www", 0755) != 0)
        abort();
    atexit(remove_page_dir);
    FILE* f = fopen("www/VxMaskeB.htm", "w");
    if (f == nullptr)
        abort();
    fputs(kPage.c_str(), f);
    fclose(f);

    memcpy(saved_doc_root, doc_root, sizeof doc_root);
    memcpy(saved_wave_file, wave_file, sizeof wave_file);
    in_fd = memfd_create("request-body", 0);
    out_fd = memfd_create("response", 0);
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) != 0)
        abort();
    fflush(stdout);
    if (dup2(out_fd, 1) != 1)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const char* name : kVariables)
        unsetenv(name);
    size_t end = input.find("\n\n");
    size_t body_at = end == std::string::npos ? size : end + 2;
    for (size_t at = 0; at < body_at && at < size;) {
        size_t nl = input.find('\n', at);
        if (nl == std::string::npos || nl > body_at)
            nl = body_at;
        std::string line = input.substr(at, nl - at);
        at = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq);
        for (const char* known : kVariables)
            if (name == known)
                setenv(known, line.c_str() + eq + 1, 1);
    }

    memcpy(doc_root, saved_doc_root, sizeof doc_root);
    memcpy(wave_file, saved_wave_file, sizeof wave_file);
    load_config();
    // Never a real program, should the stand-in above ever be bypassed.
    strcpy(exe_dir, "/nonexistent/qh-play");
    spawned = Spawn();
    reset_file(in_fd, data + body_at, size - body_at);
    reset_file(out_fd, nullptr, 0);

    get_env_vars();
    char* body = get_query_params();
    if (body == nullptr) {
        std::string out = take_output();
        check(out == error_page("500 Internal Server Error", "Interner Speicherallokierungsfehler") ||
                  out == error_page("413 Payload Too Large", "Interner Speicherallokierungsfehler"),
              "the page for a body not taken is wrong");
        return 0;
    }
    const char* reason =
        foreign_request_reason(getenv("HTTP_SEC_FETCH_SITE"), getenv("HTTP_ORIGIN"),
                               getenv("HTTP_HOST"), getenv("HTTPS"),
                               getenv("QUILLHORN_ALLOWED_HOSTS"));
    if (reason != nullptr) {
        bool known = false;
        for (const char* r : {"cross-site", "same-site", "null-origin", "other-origin", "foreign-host"})
            known = known || strcmp(reason, r) == 0;
        check(known, "an unknown refusal reason");
    }
    if (strcmp(query_string, "play") == 0) {
        if (send_form_back() < 0)
            send_error_document("ERROR: cannot send back");
        std::string out = take_output();
        check(out == kHeader + kPage ||
                  out == error_page("500 Internal Server Error", "ERROR: cannot send back"),
              "the play answer is neither the form page nor the error page");
        play_wave_file(body);
        check_sound_side(body);
    } else {
        send_not_recognised();
        check_not_recognised(take_output());
    }
    free(body);
    return 0;
}
