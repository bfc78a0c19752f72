#ifndef QUILLHORN_OWNER_H
#define QUILLHORN_OWNER_H

#include <stddef.h>

// The owner's page: one request from the CGI environment and standard
// input, answered on standard output. Always 0.
int owner_main();

// Decodes base64 text (n bytes) into out; the length, or -1 when it is not
// base64 or does not fit in size - 1 (out is NUL-terminated).
long base64_decode(const char* in, size_t n, char* out, size_t size);

// The password of an "Authorization: Basic" value, NUL-terminated in out;
// 0, or -1 when the value is missing or not of that form.
int basic_password(const char* authorization, char* out, size_t size);

// Decodes an application/x-www-form-urlencoded value of n bytes in place;
// the length, or -1 for a malformed escape.
long url_decode(char* s, size_t n);

// The value of a field of a form body (n bytes), decoded into out; 0, or -1
// when the field is missing or does not fit.
int form_field(const char* body, size_t n, const char* name, char* out,
               size_t size);

#endif
