/*
 * Answers one CGI request for the page on which an owner manages the sounds. owner_main takes the
 * password from the Basic header; for a POST it turns foreign requests away and lets upload or
 * change hand the edit to the daemon, and then show fetches the listing over a new connection and
 * prints the page. Messages and HTTP status gather in one outcome, because the status line must go
 * out before any HTML. The password is not judged here: it goes along with each request to the
 * daemon, and gate_of reads the verdict from the reply.
 */
#include "owner.h"

#include "local.h"
#include "multipart.h"
#include "quillhorn.h"
#include "sounds.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef QUILLHORN_ADMIN_SOCKET
#define QUILLHORN_ADMIN_SOCKET "/run/quillhorn/admin.sock"
#endif

// UPLOAD_MAX limits the content of a single file, FORM_MAX the whole body of a form without files.
enum { UPLOAD_MAX = 50 * 1024 * 1024, FORM_MAX = 65536, MESSAGES = 16 };

static const char self_url[] = "/quillhorn/";

// Gathers six bits per character in acc and takes a byte out as soon as eight are there. "TQ=="
// gives 19 and 16, so acc is 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that is 77, "M",
// and the four bits left over are dropped. The result is NUL-terminated but may hold NULs itself,
// so callers go by the length.
long base64_decode(const char* in, size_t n, char* out, size_t size)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned long acc = 0;
    int bits = 0;
    size_t len = 0;
    size_t i = 0;
    for (; i < n && in[i] != '='; i++) {
        const char* p = static_cast<const char*>(memchr(alphabet, in[i], 64));
        if (p == nullptr || in[i] == '\0')
            return -1;
        // Bits already taken out stay in acc and run off its top, which is well defined for an
        // unsigned type; the mask below hides them.
        acc = (acc << 6) | static_cast<unsigned long>(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Keeps one byte free for the NUL.
            if (len + 1 >= size)
                return -1;
            out[len++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // After the first "=" only more of them may follow. Their number is not checked.
    for (; i < n; i++)
        if (in[i] != '=')
            return -1;
    if (size == 0)
        return -1;
    out[len] = '\0';
    return static_cast<long>(len);
}

// Decodes "name:password" and keeps what follows the first colon: the name is ignored, and the
// password may contain colons. out is written only on success, so a caller that set it to "" still
// has an empty password after a failure.
int basic_password(const char* authorization, char* out, size_t size)
{
    if (authorization == nullptr || strncasecmp(authorization, "Basic ", 6) != 0)
        return -1;
    const char* b = authorization + 6;
    while (*b == ' ')
        b++;
    char pair[512];
    long n = base64_decode(b, strcspn(b, " "), pair, sizeof pair);
    // A NUL inside would make the string functions below see a shorter password than the one sent.
    if (n < 0 || memchr(pair, '\0', static_cast<size_t>(n)) != nullptr)
        return -1;
    const char* colon = strchr(pair, ':');
    if (colon == nullptr)
        return -1;
    size_t len = strlen(colon + 1);
    // admin_request sends the password as a line of its own, so a line break in it would turn its
    // rest into the request line.
    if (len >= size || strchr(colon + 1, '\n') != nullptr)
        return -1;
    memcpy(out, colon + 1, len + 1);
    memset(pair, 0, sizeof pair);
    return 0;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works in place: the output is never longer than the input, so o cannot overtake i. s needs room
// for n + 1 bytes, as the NUL may land at index n. On -1 the text is left half decoded.
long url_decode(char* s, size_t n)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '+') {
            s[o++] = ' ';
        } else if (s[i] == '%') {
            // Both digits must lie within n. For "%41" n is 3 and i + 2 is 2, which gives 4 * 16 +
            // 1 = 65, "A"; "%4" at the end is refused.
            int hi = i + 2 < n ? hex_value(s[i + 1]) : -1;
            int lo = i + 2 < n ? hex_value(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return -1;
            s[o++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            s[o++] = s[i];
        }
    }
    s[o] = '\0';
    return static_cast<long>(o);
}

// Walks the fields between the "&" signs and stops at the first with this name; later ones of the
// same name are not looked at. Names are compared as sent, without decoding. 0 when found; -1 when
// the field is missing, does not fit, is badly encoded or holds a NUL.
int form_field(const char* body, size_t n, const char* name, char* out, size_t size)
{
    size_t nlen = strlen(name);
    const char* end = body + n;
    for (const char* p = body; p < end;) {
        const char* amp =
            static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* field_end = amp != nullptr ? amp : end;
        if (static_cast<size_t>(field_end - p) > nlen && memcmp(p, name, nlen) == 0 &&
            p[nlen] == '=') {
            const char* v = p + nlen + 1;
            size_t vlen = static_cast<size_t>(field_end - v);
            // The encoded value has to fit, not just the decoded one, as it is copied first and
            // decoded in place: "%C3%A4" needs seven bytes here for a result of two.
            if (vlen >= size)
                return -1;
            memcpy(out, v, vlen);
            long d = url_decode(out, vlen);
            if (d < 0 || memchr(out, '\0', static_cast<size_t>(d)) != nullptr)
                return -1;
            return 0;
        }
        // A name without "=" counts as present with an empty value.
        if (static_cast<size_t>(field_end - p) == nlen && memcmp(p, name, nlen) == 0) {
            if (size == 0)
                return -1;
            out[0] = '\0';
            return 0;
        }
        p = amp != nullptr ? amp + 1 : end;
    }
    return -1;
}

// What the page shows: the messages of this request and its status.
struct outcome {
    // Null stands for 200 OK; note sets it at the first failure.
    const char* status;
    int count;
    bool error[MESSAGES];
    char text[MESSAGES][400];
};

// A null status marks good news, any other an error. The first error decides the status of the
// page, so one failed file among several uploads shows in it even when the others went well.
__attribute__((format(printf, 3, 4))) static void note(outcome* o, const char* status,
                                                       const char* fmt, ...)
{
    if (status != nullptr && o->status == nullptr)
        o->status = status;
    // Checked after the status is set: an error that finds no room for its text still counts for
    // the status.
    if (o->count == MESSAGES)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(o->text[o->count], sizeof o->text[0], fmt, ap);
    va_end(ap);
    o->error[o->count] = status != nullptr;
    o->count++;
}

// A connection to quillhorn-admind with one request sent: the password line
// and the request line. The descriptor, or -2 when the daemon is not there.
static int admin_request(const char* password, const char* request)
{
    const char* path = getenv("QUILLHORN_ADMIN_SOCKET");
    // Only an absolute path is taken from the environment; anything else falls back to the
    // built-in one.
    if (path == nullptr || path[0] != '/')
        path = QUILLHORN_ADMIN_SOCKET;
    // An upload waits while the daemon serves another, and a wrong
    // password costs a second.
    int fd = local_connect(path, SOCK_STREAM, 120);
    // The two failures of local_connect become one, so callers need to test for a negative value
    // only.
    if (fd < 0)
        return -2;
    char line[1200];
    int n = snprintf(line, sizeof line, "%s\n%s\n", password, request);
    // A request that would be cut is not sent at all. The longest password (255 bytes) and the
    // longest request from change (599) make 856 bytes with their line breaks, which fit.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
        !local_send_all(fd, line, static_cast<size_t>(n))) {
        close(fd);
        return -2;
    }
    return fd;
}

// Reads the daemon's answer to its end (at most size - 1 bytes).
static long admin_reply(int fd, char* out, size_t size, bool one_line)
{
    size_t got = 0;
    while (got + 1 < size) {
        // For a single line it reads byte by byte, so that nothing behind the line break is taken
        // off the socket: an upload gets two answers over one connection.
        ssize_t r = recv(fd, out + got, one_line ? 1 : size - 1 - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // End, error and timeout all stop the reading. What came before them counts as the answer;
        // only an empty one is a failure.
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
        if (one_line && out[got - 1] == '\n')
            break;
    }
    out[got] = '\0';
    return got > 0 ? static_cast<long>(got) : -2;
}

// Messages, labels and file names go through this on their way to the page, so the rest of the
// code keeps them unescaped. Nothing is printed when the escaping reports a failure.
static void put_html(const char* s)
{
    static char buf[4 * 1024 * 6];
    if (sound_html_escape(s, buf, sizeof buf) >= 0)
        fputs(buf, stdout);
}

// The answer for no password and for a wrong one: what the daemon said
// instead of an answer, or null when it answered.
enum gate { GATE_OPEN, GATE_NO_PASSWORD, GATE_DENIED, GATE_DOWN };

// Compares beginnings, as a reply may still carry its line break. Every other reply is GATE_OPEN,
// those with "error" too: it only means that the password was accepted, and callers still have to
// look for "ok".
static gate gate_of(const char* reply)
{
    if (reply == nullptr)
        return GATE_DOWN;
    if (strncmp(reply, "nopassword", 10) == 0)
        return GATE_NO_PASSWORD;
    if (strncmp(reply, "denied", 6) == 0)
        return GATE_DENIED;
    return GATE_OPEN;
}

static const char style[] =
    "<style>\n"
    "html { font-family: system-ui, sans-serif; background: #f4f1ea; color: #1d1d1d; }\n"
    "body { margin: 0 auto; max-width: 34rem; padding: 1rem; }\n"
    "h1 { font-size: 1.6rem; margin: 0.5rem 0; } h2 { font-size: 1.2rem; margin: 1.25rem 0 0.5rem; }\n"
    "p { line-height: 1.4; margin: 0 0 0.75rem; }\n"
    ".msg { padding: 0.6rem 0.8rem; border-radius: 0.5rem; background: #dcefd9; }\n"
    ".msg.err { background: #f6d5d2; }\n"
    "ol { list-style: none; margin: 0; padding: 0; }\n"
    "li { background: #fff; border-radius: 0.75rem; padding: 0.6rem; margin-bottom: 0.6rem; }\n"
    ".sel { display: inline-block; min-width: 1.6rem; text-align: center; background: #2f5d8a;\n"
    "       color: #fff; border-radius: 0.4rem; font-weight: 700; }\n"
    ".file { color: #555; font-size: 0.85rem; word-break: break-all; }\n"
    "form { margin: 0.4rem 0 0; }\n"
    ".row { display: flex; flex-wrap: wrap; align-items: center; gap: 0.3rem; margin: 0; }\n"
    ".row strong { flex: 1 1 8rem; }\n"
    ".row form { margin: 0; }\n"
    "input[type=text] { font: inherit; flex: 1 1 100%; min-width: 0; box-sizing: border-box;\n"
    "                   padding: 0.4rem; min-height: 2.75rem; }\n"
    "input[type=range] { width: 100%; }\n"
    "button { font: inherit; min-height: 2.75rem; min-width: 2.75rem; border: 0; border-radius: 0.5rem;\n"
    "         background: #2f5d8a; color: #fff; padding: 0 0.8rem; margin: 0.3rem 0 0 0;\n"
    "         touch-action: manipulation; }\n"
    "button.stop, button.delete { background: #b3261e; }\n"
    "button:focus-visible { outline: 3px solid #f0b400; outline-offset: 2px; }\n"
    "</style>\n";

// Comfort for browsers with scripts: play and stop without leaving the
// page, the time left counting down, and a question before a delete.
static const char script[] =
    "<script>\n"
    "document.addEventListener('submit', function (ev) {\n"
    "  var b = ev.submitter;\n"
    "  if (b && b.value === 'delete' && !confirm('„' + b.dataset.label + '“ löschen?')) {\n"
    "    ev.preventDefault(); return;\n"
    "  }\n"
    "  if (ev.target.classList.contains('play') && b) {\n"
    "    ev.preventDefault();\n"
    "    fetch(ev.target.action, { method: 'POST', body: new URLSearchParams([[b.name, b.value]]) })\n"
    "      .then(function () { setTimeout(function () { location.replace(location.pathname); }, 300); });\n"
    "  }\n"
    "});\n"
    "var left = document.getElementById('left');\n"
    "if (left) {\n"
    "  var end = Date.now() + Number(left.dataset.ms);\n"
    "  setInterval(function () {\n"
    "    var s = Math.max(0, Math.ceil((end - Date.now()) / 1000));\n"
    "    left.textContent = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');\n"
    "  }, 250);\n"
    "}\n"
    "</script>\n";

// Ends with the blank line that closes the CGI headers, so it has to be the first output of an
// answer and may run only once.
static void page_head(const char* status, bool challenge)
{
    printf("Status: %s\n", status != nullptr ? status : "200 OK");
    // With the 401 status this header makes a browser ask for name and password.
    if (challenge)
        fputs("WWW-Authenticate: Basic realm=\"quillhorn\", charset=\"UTF-8\"\n", stdout);
    // no-store keeps the page out of caches: it changes with each edit and is shown only for the
    // right password.
    fputs("Content-Type: text/html; charset=utf-8\n"
          "Cache-Control: no-store\n"
          "X-Content-Type-Options: nosniff\n"
          "Referrer-Policy: same-origin\n\n",
          stdout);
    fputs("<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Klänge verwalten</title>\n",
          stdout);
    fputs(style, stdout);
    fputs("</head>\n<body>\n<h1>Klänge verwalten</h1>\n", stdout);
}

static void page_messages(const outcome* o)
{
    for (int i = 0; i < o->count; i++) {
        printf("<p class=\"msg%s\" role=\"status\">", o->error[i] ? " err" : "");
        put_html(o->text[i]);
        fputs("</p>\n", stdout);
    }
}

static void page_end()
{
    fputs("<p><a href=\"/VxMaskeB.htm\">Zur Seite mit den Knöpfen</a></p>\n", stdout);
    fputs(script, stdout);
    fputs("</body>\n</html>\n", stdout);
}

static void page_gate(gate g, const outcome* o)
{
    switch (g) {
    case GATE_NO_PASSWORD:
        // The status from o is kept: a GET answers 200 here, while owner_main has put in 403 for a
        // refused POST unless a note had already set one.
        page_head(o->status, false);
        page_messages(o);
        fputs("<p class=\"msg err\">Noch ist kein Passwort gesetzt, darum ändert diese Seite nichts.</p>\n"
              "<p>Setzen Sie es auf dem Gerät als root:</p>\n"
              "<pre>quillhorn-passwd</pre>\n"
              "<p>Das Programm liest das neue Passwort von der Eingabe. Danach laden Sie diese "
              "Seite neu und melden sich mit einem beliebigen Namen und dem Passwort an.</p>\n",
              stdout);
        break;
    case GATE_DENIED:
        page_head("401 Unauthorized", true);
        fputs("<p class=\"msg err\">Falsches oder fehlendes Passwort: nichts wurde geändert.</p>\n",
              stdout);
        break;
    // Stands for GATE_DOWN; both callers handle GATE_OPEN themselves.
    default:
        page_head("503 Service Unavailable", false);
        fputs("<p class=\"msg err\">Der Dienst quillhorn-admind antwortet nicht: nichts wurde "
              "geändert. Ist quillhorn-playback installiert?</p>\n",
              stdout);
        break;
    }
    page_end();
}

// "2:05" for milliseconds.
static void put_duration(long long ms)
{
    // Rounds up as the script does, so 0:00 shows only once nothing is left: 124001 ms become 125
    // s, printed as 2:05.
    long long s = (ms + 999) / 1000;
    printf("%lld:%02lld", s / 60, s % 60);
}

// A button of a sound's form, named for screen readers by the sound's label.
static void row_button(const char* label, const char* action, const char* extra,
                       const char* aria_suffix, const char* text)
{
    // extra goes into the tag as it is and must bring its own leading blank. data-label is what
    // the script puts into its question before a delete.
    printf("<button%s type=\"submit\" name=\"action\" value=\"%s\" data-label=\"", extra,
           action);
    put_html(label);
    fputs("\" aria-label=\"", stdout);
    put_html(label);
    printf("%s\">%s</button>", aria_suffix, text);
}

// One "sound" line of the daemon's listing.
struct sound_row {
    char sel;
    char label[SOUND_FILE_MAX + 1];
    char file[SOUND_FILE_MAX + 1];
};

// Takes the listing apart in place: line breaks and tabs become NULs, and gain and status point
// into it until the page is finished. The caller's buffer must live that long and is of no use as
// a listing afterwards. Without such lines both stay "-", which the parsers below do not match, so
// the page says that the playback service does not answer.
static void page_full(const outcome* o, char* listing)
{
    static sound_row rows[SOUNDS_MAX];
    int count = 0;
    const char* gain = "-";
    const char* status = "-";
    for (char* line = strtok(listing, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        char* f[4] = {};
        int n = 0;
        // Splits at single tabs into up to four fields. strtok would merge two tabs around an
        // empty label and move the file name into its place, and a nested use would also upset the
        // loop over the lines.
        for (char* p = line; n < 4 && p != nullptr; n++) {
            f[n] = p;
            p = strchr(p, '\t');
            if (p != nullptr)
                *p++ = '\0';
        }
        // Lines with another first word or number of fields are passed over; that is also how the
        // leading "ok" drops out.
        if (n == 2 && strcmp(f[0], "gain") == 0)
            gain = f[1];
        else if (n == 2 && strcmp(f[0], "status") == 0)
            status = f[1];
        else if (n == 4 && strcmp(f[0], "sound") == 0 && count < SOUNDS_MAX &&
                 strlen(f[1]) == 1) {
            rows[count].sel = f[1][0];
            snprintf(rows[count].label, sizeof rows[count].label, "%s", f[2]);
            snprintf(rows[count].file, sizeof rows[count].file, "%s", f[3]);
            count++;
        }
    }

    page_head(o->status, false);
    page_messages(o);

    fputs("<h2>Jetzt</h2>\n<p id=\"now\">", stdout);
    long long elapsed = 0;
    long long total = 0;
    char name[256] = "";
    // Elapsed and total time are in milliseconds: "playing 1500 9000 x" leaves 7500, shown as
    // 0:08. The width of 255 leaves room for the NUL in name.
    if (sscanf(status, "playing %lld %lld %255s", &elapsed, &total, name) == 3) {
        // The row with the same selector gives the label; when there is none, the name from the
        // status line is shown.
        char sel = sound_link_selector(name);
        const char* label = name;
        for (int i = 0; i < count; i++)
            if (rows[i].sel == sel)
                label = rows[i].label;
        fputs("Es spielt „", stdout);
        put_html(label);
        fputs("“", stdout);
        // A negative total gives no time left and no countdown.
        if (total >= 0) {
            // The elapsed time may have passed the total; the countdown then starts at zero.
            long long left = total > elapsed ? total - elapsed : 0;
            printf(", noch <span id=\"left\" data-ms=\"%lld\">", left);
            put_duration(left);
            fputs("</span> von ", stdout);
            put_duration(total);
        }
        fputs(".", stdout);
    } else if (strncmp(status, "idle", 4) == 0) {
        fputs("Es spielt nichts.", stdout);
    } else {
        fputs("Der Wiedergabedienst antwortet nicht.", stdout);
    }
    // The script looks for the class "play" to send the form in the background. Without scripts
    // the browser follows the action as usual.
    fputs("</p>\n<form class=\"play\" method=\"post\" action=\"/cgi-bin/quillhorn?play\">"
          "<button class=\"stop\" type=\"submit\" name=\"STOP\" value=\"1\">Stopp</button></form>\n",
          stdout);

    double db = 0;
    // The field repeats its own name: after "gain" and a tab comes "gain -6.0", which gives -6.0
    // in the label and -6 on the slider.
    bool has_gain = sscanf(gain, "gain %lf", &db) == 1;
    printf("<h2>Klänge hinzufügen</h2>\n"
           "<form method=\"post\" action=\"%s\" enctype=\"multipart/form-data\">\n"
           "<input type=\"file\" name=\"file\" multiple aria-label=\"Dateien\" "
           "accept=\"audio/*,.wav,.flac,.ogg,.oga,.opus,.mp3\">\n"
           "<button type=\"submit\">Hochladen</button>\n"
           "<p>WAV, FLAC, Ogg, Opus oder MP3, höchstens 50 MiB je Datei, bis zu %d Klänge.</p>\n"
           "</form>\n",
           self_url, SOUNDS_MAX);
    fputs("<h2>Lautstärke</h2>\n", stdout);
    if (has_gain) {
        printf("<form method=\"post\" action=\"%s\">\n"
               "<label for=\"gain\">Verstärkung in dB (−60 bis +12), jetzt %.1f dB</label>\n"
               "<input type=\"range\" id=\"gain\" name=\"gain\" min=\"-60\" max=\"12\" step=\"1\" "
               "value=\"%.0f\">\n"
               "<button type=\"submit\" name=\"action\" value=\"gain\">Lautstärke setzen</button>\n"
               "</form>\n",
               self_url, db, db);
    } else {
        fputs("<p>Der Wiedergabedienst antwortet nicht.</p>\n", stdout);
    }

    printf("<h2>Klänge (%d von %d)</h2>\n", count, SOUNDS_MAX);
    if (count == 0)
        fputs("<p>Noch keine Klänge.</p>\n", stdout);
    fputs("<ol>\n", stdout);
    // A sound has two forms side by side, as HTML forms cannot be nested: one to play it, and one
    // that carries its selector in a hidden field for the buttons that change it.
    for (int i = 0; i < count; i++) {
        const sound_row* r = &rows[i];
        printf("<li><div class=\"row\"><span class=\"sel\">%c</span><strong>", r->sel);
        put_html(r->label);
        printf("</strong><form class=\"play\" method=\"post\" action=\"/cgi-bin/quillhorn?play\">"
               "<button type=\"submit\" name=\"S%c\" value=\"%c\" aria-label=\"",
               r->sel, r->sel);
        put_html(r->label);
        fputs(" abspielen\">▶</button></form></div>\n<div class=\"file\">", stdout);
        put_html(r->file);
        printf("</div>\n<form class=\"row\" method=\"post\" action=\"%s\">"
               "<input type=\"hidden\" name=\"sel\" value=\"%c\">\n"
               "<input type=\"text\" name=\"label\" maxlength=\"%d\" aria-label=\"Name von ",
               self_url, r->sel, SOUND_LABEL_MAX);
        put_html(r->label);
        fputs("\" value=\"", stdout);
        put_html(r->label);
        // Rename has to stay the first button of this form: browsers take the first submit button
        // when Enter is pressed in the text field.
        fputs("\">\n<button type=\"submit\" name=\"action\" value=\"rename\">Umbenennen</button>", stdout);
        row_button(r->label, "up", "", " nach oben", "▲");
        row_button(r->label, "down", "", " nach unten", "▼");
        row_button(r->label, "delete", " class=\"delete\"", " löschen", "Löschen");
        fputs("</form></li>\n", stdout);
    }
    fputs("</ol>\n", stdout);

    page_end();
}

// Asks for the listing and shows the page, or what stands in its way.
static void show(const char* password, outcome* o)
{
    // Static because of its size; page_full cuts it up.
    static char listing[65536];
    int fd = admin_request(password, "list");
    long n = fd >= 0 ? admin_reply(fd, listing, sizeof listing, false) : -2;
    if (fd >= 0)
        close(fd);
    // No connection and an empty answer both become null and so GATE_DOWN.
    gate g = gate_of(n > 0 ? listing : nullptr);
    if (g != GATE_OPEN) {
        page_gate(g, o);
        return;
    }
    // The password was right, but the daemon could not give a listing. The page is still shown,
    // with the reason as a message.
    if (strncmp(listing, "ok\n", 3) != 0) {
        int line = 0;
        // "error list 12" names the faulty line of the list, here 12.
        if (sscanf(listing, "error list %d", &line) == 1) {
            char where[16];
            snprintf(where, sizeof where, "%d", line);
            note(o, "409 Conflict",
                 "Die Liste der Klänge (/var/lib/quillhorn/sounds.list) ist in Zeile %s "
                 "fehlerhaft; bitte dort berichtigen.",
                 where);
        } else {
            note(o, "500 Internal Server Error", "Die Liste der Klänge ist nicht lesbar.");
        }
        // Without this page_full would take the error text for a listing. An empty one gives a
        // page with the messages and no sounds.
        listing[0] = '\0';
    }
    page_full(o, listing);
}

// Sends the rest of an accepted upload's part in chunks; the daemon's word
// on it, or "toobig" when the part outgrew the limit (the connection is then
// dropped, and the daemon keeps nothing).
static void stream_part(multipart* m, int fd, char* verdict, size_t size)
{
    static char buf[65536];
    long long total = 0;
    for (;;) {
        long n = multipart_read(m, buf, sizeof buf);
        // Leaves without sending the zero chunk, so the daemon never sees an end mark for a file
        // that came only in part.
        if (n < 0) {
            snprintf(verdict, size, "error broken");
            return;
        }
        char head[24];
        // Each chunk is its length in decimal on a line and then that many bytes: "4096", a line
        // break, 4096 bytes. At the part's end n is 0, and the line "0" alone closes the file.
        int h = snprintf(head, sizeof head, "%ld\n", n);
        total += n;
        // Tested before the chunk is sent, so the daemon never gets more than the limit. A file of
        // exactly 52428800 bytes still passes.
        if (total > UPLOAD_MAX) {
            snprintf(verdict, size, "error toobig");
            return;
        }
        if (!local_send_all(fd, head, static_cast<size_t>(h)) ||
            !local_send_all(fd, buf, static_cast<size_t>(n))) {
            // Goes on to read the answer: a daemon that stopped taking data may have sent its
            // reason already.
            break;
        }
        if (n == 0)
            break;
    }
    if (admin_reply(fd, verdict, size, true) < 0)
        snprintf(verdict, size, "error daemon");
}

// Turns the daemon's last word on a file into a message. Beginnings are compared because the line
// break is still there. The "error broken" and "error daemon" of stream_part have no text of their
// own and end in the last branch.
static void upload_verdict(outcome* o, const char* file, const char* v)
{
    // In "ok A" the selector stands at index 3; sel is used in that branch only.
    char sel[2] = {v[3], '\0'};
    if (strncmp(v, "ok ", 3) == 0) {
        note(o, nullptr, "„%s“ ist jetzt der Klang %s.", file, sel);
    } else if (strncmp(v, "error toobig", 12) == 0) {
        note(o, "413 Payload Too Large",
             "„%s“ ist größer als 50 MiB und wurde nicht übernommen.", file);
    } else if (strncmp(v, "error notsound", 14) == 0) {
        note(o, "415 Unsupported Media Type",
             "„%s“ ist kein Klang, den der Lautsprecher abspielen kann, und wurde nicht "
             "übernommen.",
             file);
    } else if (strncmp(v, "error full", 10) == 0) {
        note(o, "507 Insufficient Storage",
             "Für „%s“ ist auf dem Gerät kein Platz mehr; nichts wurde geändert.", file);
    } else if (strncmp(v, "error count", 11) == 0) {
        note(o, "409 Conflict",
             "„%s“ wurde nicht übernommen: es gibt schon 62 Klänge. Löschen Sie erst einen.",
             file);
    } else if (strncmp(v, "error list", 10) == 0) {
        note(o, "409 Conflict",
             "„%s“ wurde nicht übernommen: die Liste der Klänge ist fehlerhaft.", file);
    } else {
        note(o, "500 Internal Server Error", "„%s“ konnte nicht gespeichert werden.", file);
    }
}

// Each file of the form goes to the daemon as it arrives. The gate the
// daemon set, when it set one; m->left holds what is left unread.
static gate upload(multipart* m, const char* password, long long length, outcome* o)
{
    // Descriptor 0 is the request body. multipart_init sets m->left before it can fail, so
    // owner_main can drop the body after a failure too.
    if (multipart_init(m, 0, length, getenv("CONTENT_TYPE")) != 0) {
        note(o, "400 Bad Request", "Das Formular kam unvollständig an.");
        return GATE_OPEN;
    }
    int files = 0;
    multipart_part part;
    int r;
    while ((r = multipart_next(m, &part)) == 1) {
        if (!part.has_filename)
            continue;
        // Browsers send a file field in which nothing was chosen as a part with an empty filename.
        if (part.filename[0] == '\0')
            continue;
        files++;
        // Tabs and line breaks would end the request line; the daemon makes
        // the rest of the name safe.
        for (char* p = part.filename; *p != '\0'; p++)
            if (static_cast<unsigned char>(*p) < 0x20)
                *p = '_';
        char req[300];
        // A filename has at most 255 bytes, so the request takes at most 259 and is not cut.
        snprintf(req, sizeof req, "add\t%s", part.filename);
        int fd = admin_request(password, req);
        char verdict[256];
        // The daemon answers the request line before any content is sent, so a refused file costs
        // no transfer to it.
        if (fd < 0 || admin_reply(fd, verdict, sizeof verdict, true) < 0) {
            if (fd >= 0)
                close(fd);
            return GATE_DOWN;
        }
        gate g = gate_of(verdict);
        // A closed gate ends the whole upload, as the next file would go out with the same
        // password. The rest of the body stays unread and is dropped by owner_main.
        if (g != GATE_OPEN) {
            close(fd);
            return g;
        }
        // "go" asks for the content, and stream_part then replaces it with the final verdict. Any
        // other answer is the verdict already; the next multipart_next skips the content of that
        // part.
        if (strncmp(verdict, "go", 2) == 0)
            stream_part(m, fd, verdict, sizeof verdict);
        close(fd);
        upload_verdict(o, part.filename, verdict);
    }
    // Files taken before the body broke off stay, and so do their messages.
    if (r < 0)
        note(o, "400 Bad Request", "Das Formular kam unvollständig an.");
    else if (files == 0)
        note(o, "400 Bad Request", "Keine Datei gewählt.");
    return GATE_OPEN;
}

// Turns a form into one request line with tabs between its words, and the daemon's one-line answer
// into a message. Input refused here never reaches the daemon; GATE_OPEN is returned for it as
// well, so that owner_main shows the page with the message.
static gate change(const char* password, const char* body, size_t n, outcome* o)
{
    char action[16];
    char sel[4] = "";
    char label[4 * SOUND_LABEL_MAX];
    char gain[32];
    if (form_field(body, n, "action", action, sizeof action) != 0) {
        note(o, "400 Bad Request", "Unbekannte Änderung.");
        return GATE_OPEN;
    }
    form_field(body, n, "sel", sel, sizeof sel);
    char req[600];
    if (strcmp(action, "gain") == 0) {
        // Lets through only characters that occur in plain numbers, which also keeps tabs and line
        // breaks out of the request. "1-2" gets past this; the daemon judges the value and its
        // range and answers "error gain".
        if (form_field(body, n, "gain", gain, sizeof gain) != 0 ||
            strspn(gain, "+-.0123456789") != strlen(gain) || gain[0] == '\0') {
            note(o, "400 Bad Request", "Die Lautstärke ist keine Zahl.");
            return GATE_OPEN;
        }
        snprintf(req, sizeof req, "gain\t%s", gain);
    } else if (strcmp(action, "rename") == 0) {
        // A tab would start another word of the request and a line break would end it.
        if (form_field(body, n, "label", label, sizeof label) != 0 ||
            strpbrk(label, "\t\n\r") != nullptr) {
            note(o, "400 Bad Request",
                 "Der Name ist zu lang (höchstens 100 Bytes) oder enthält Steuerzeichen.");
            return GATE_OPEN;
        }
        // Blanks around a name typed on a phone are not meant.
        char* l = label + strspn(label, " ");
        // Cuts the blanks at the end; a name of blanks only is already empty here, and the test of
        // len keeps the loop from reading before its start.
        size_t len = strlen(l);
        while (len > 0 && l[len - 1] == ' ')
            l[--len] = '\0';
        snprintf(req, sizeof req, "rename\t%s\t%s", sel, l);
    } else if (strcmp(action, "up") == 0 || strcmp(action, "down") == 0) {
        snprintf(req, sizeof req, "move\t%s\t%s", sel, action);
    } else if (strcmp(action, "delete") == 0) {
        snprintf(req, sizeof req, "delete\t%s", sel);
    } else {
        note(o, "400 Bad Request", "Unbekannte Änderung.");
        return GATE_OPEN;
    }
    int fd = admin_request(password, req);
    char v[256];
    long got = fd >= 0 ? admin_reply(fd, v, sizeof v, true) : -2;
    if (fd >= 0)
        close(fd);
    // As in show, no connection and no answer both count as GATE_DOWN.
    gate g = gate_of(got > 0 ? v : nullptr);
    if (g != GATE_OPEN)
        return g;
    // The comparisons with whole answers below need the line break gone.
    v[strcspn(v, "\n")] = '\0';
    bool ok = strncmp(v, "ok", 2) == 0;
    // The text after "ok " is shown as the new value, so the page names what the daemon set and
    // not what was typed.
    if (ok && strcmp(action, "gain") == 0)
        note(o, nullptr, "Die Lautstärke ist jetzt %s dB.", v + 3);
    else if (ok && strcmp(action, "delete") == 0)
        note(o, nullptr, "Der Klang %s ist gelöscht.", sel);
    else if (ok)
        note(o, nullptr, "Gespeichert.");
    else if (strncmp(v, "error list", 10) == 0)
        ; // The page says where the list went wrong.
    else if (strcmp(v, "error label") == 0)
        note(o, "400 Bad Request",
             "Der Name ist zu lang (höchstens 100 Bytes) oder enthält Steuerzeichen.");
    else if (strcmp(v, "error edge") == 0)
        note(o, "409 Conflict", "Der Klang steht schon am Ende der Liste.");
    else if (strcmp(v, "error nosound") == 0)
        note(o, "404 Not Found", "Diesen Klang gibt es nicht (mehr).");
    else if (strcmp(v, "error gain") == 0)
        note(o, "400 Bad Request", "Die Lautstärke muss zwischen −60 und +12 dB liegen.");
    else if (strcmp(v, "error daemon") == 0)
        note(o, "503 Service Unavailable", "Der Wiedergabedienst antwortet nicht.");
    else if (strcmp(v, "error full") == 0)
        note(o, "507 Insufficient Storage", "Auf dem Gerät ist kein Platz mehr; nichts wurde geändert.");
    else
        note(o, "500 Internal Server Error", "Die Änderung ist nicht gelungen.");
    return GATE_OPEN;
}

// Reads and drops what is left of the request body: mod_cgid and fcgiwrap
// lose the answer of a program that ends with its input unread, as they
// are still writing it.
static void discard_input(long long left)
{
    static char buf[65536];
    while (left > 0) {
        // Never asks for more than the declared length: a web server need not close the input
        // after the body, and a further read could then wait forever.
        size_t want = left < static_cast<long long>(sizeof buf) ? static_cast<size_t>(left)
                                                                : sizeof buf;
        ssize_t r = read(0, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        left -= r;
    }
}

// A missing, negative or malformed length counts as 0, and so does one with text behind the
// number. A number too large for the type becomes its largest value and so fails the test against
// FORM_MAX.
static long long content_length()
{
    const char* cl = getenv("CONTENT_LENGTH");
    if (cl == nullptr)
        return 0;
    char* end = nullptr;
    long long n = strtoll(cl, &end, 10);
    return end != cl && *end == '\0' && n > 0 ? n : 0;
}

// Runs one request from the CGI environment. The password buffer starts empty and stays so without
// a usable Basic header; the request still goes to the daemon, whose answer decides between the
// page for a missing password and the login.
int owner_main()
{
    // Static for its size: 16 texts of 400 bytes. Only status and count need a start value, as
    // count says which entries are valid.
    static outcome o;
    o.status = nullptr;
    o.count = 0;
    char password[256] = "";
    basic_password(getenv("HTTP_AUTHORIZATION"), password, sizeof password);
    const char* method = getenv("REQUEST_METHOD");
    if (method == nullptr)
        method = "GET";

    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) {
        show(password, &o);
    } else if (strcmp(method, "POST") == 0) {
        // Comes before anything is changed: a browser adds the stored Basic password to forms sent
        // from foreign pages too, so a right password alone does not show that the request came
        // from this page.
        const char* reason = foreign_request_reason(
            getenv("HTTP_SEC_FETCH_SITE"), getenv("HTTP_ORIGIN"), getenv("HTTP_HOST"),
            getenv("HTTPS"), getenv("QUILLHORN_ALLOWED_HOSTS"));
        long long length = content_length();
        if (reason != nullptr) {
            discard_input(length);
            page_head("403 Forbidden", false);
            fputs("<p class=\"msg err\">Anfrage von fremder Seite abgelehnt: nichts wurde "
                  "geändert.</p>\n",
                  stdout);
            page_end();
            fprintf(stderr, "quillhorn-owner: refused a foreign request (%s)\n", reason);
            return 0;
        }
        const char* type = getenv("CONTENT_TYPE");
        gate g;
        // The same 19 characters that multipart_init tests; the rest of the value holds the
        // boundary.
        if (type != nullptr && strncasecmp(type, "multipart/form-data", 19) == 0) {
            // Static because its window alone takes 64 KiB.
            static multipart m;
            g = upload(&m, password, length, &o);
            // m.left is what upload has not read from the input; bytes already in the window are
            // no longer counted.
            discard_input(m.left);
        } else if (length > FORM_MAX) {
            // Judged by the declared length, before a byte is stored. A body of exactly FORM_MAX
            // bytes still fits, as the buffer has one more for the NUL.
            discard_input(length);
            note(&o, "413 Payload Too Large", "Die Anfrage ist zu groß.");
            g = GATE_OPEN;
        } else {
            static char body[FORM_MAX + 1];
            size_t got = 0;
            // A pipe or socket may deliver the body in pieces. If it ends early, change gets what
            // has arrived.
            while (got < static_cast<size_t>(length)) {
                ssize_t r = read(0, body + got, static_cast<size_t>(length) - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            body[got] = '\0';
            g = change(password, body, got, &o);
        }
        // A POST that could not change anything must not answer 200, as a GET of the same page
        // does.
        if (g == GATE_NO_PASSWORD && o.status == nullptr)
            o.status = "403 Forbidden";
        // Asks for the listing only now, so the page shows the state after the change, under the
        // messages about it.
        if (g == GATE_OPEN)
            show(password, &o);
        else
            page_gate(g, &o);
    } else {
        printf("Status: 405 Method Not Allowed\nAllow: GET, HEAD, POST\n"
               "Content-Type: text/plain; charset=utf-8\n\nNur GET und POST.\n");
    }
    memset(password, 0, sizeof password);
    fflush(stdout);
    return 0;
}
