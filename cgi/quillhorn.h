#ifndef QUILLHORN_H
#define QUILLHORN_H

#include <stddef.h>
#include <time.h>

class QV_TRACE;

// The trace channel of this process, or null.
extern QV_TRACE* pTrace;

// The request as the web server gave it.
extern char query_string[2048];
extern char doc_root[128];

// Where the player and the wave files are; settable by the environment
// variables QUILLHORN_PLAYER and QUILLHORN_WAVE_FILE.
extern char wave_file[256];
extern char exe_dir[24];

// Runs one request from the CGI environment and standard input; always 0.
int quillhorn_main();

// Reads QUILLHORN_PLAYER and QUILLHORN_WAVE_FILE; a value that is not an
// absolute path or does not fit is refused and traced.
void load_config();

int get_env_vars();
char* get_query_params();

void html_prologue(const char* title);
void html_epilogue();
int send_error_document(const char* msg,
                        const char* status = "500 Internal Server Error");
int send_form_back();
// The error page for a query string other than the action keyword.
int send_not_recognised();

int play_wave_file(const char* body);

// Whether a Host header value names a host of a local network: an IPv4 or
// bracketed IPv6 literal (one that maps an IPv4 address judged as that
// address), localhost or another name without a dot, a name under .local,
// .lan, .home.arpa or .internal, or one of the blank- or comma-separated
// names in allowed (may be null); each with an optional port.
bool is_local_host(const char* host, const char* allowed);

// Why a "play" request is refused as sent from a foreign page ("cross-site",
// "same-site", "null-origin", "other-origin", "foreign-host"), or null when
// it is not. The arguments are the values of Sec-Fetch-Site, Origin and
// Host and of the CGI variable HTTPS, each null when missing, and the extra
// allowed host names.
const char* foreign_request_reason(const char* fetch_site, const char* origin,
                                   const char* host, const char* https,
                                   const char* allowed);

char* get_german_date();
// The date of get_german_date for a given moment; the length, or -1.
int format_german_date(time_t t, char* buf, size_t size);
char* make_german_date(char* src);
char* get_time();
void no_lf(char* buf);

#endif
