#ifndef QUILLHORN_SOUNDS_H
#define QUILLHORN_SOUNDS_H

#include <stddef.h>

// The owner's sounds: a list of at most 62 entries, one per selector
// [0-9A-Za-z], in the order of the player page. Each entry names a file of
// the sounds directory and may carry a label; without one the label comes
// from the file name.
enum {
    SOUNDS_MAX = 62,
    SOUND_FILE_MAX = 120,
    SOUND_LABEL_MAX = 100,
    // The largest list file and player page taken or made.
    SOUNDS_TEXT_MAX = 65536,
};

struct sound_entry {
    char selector;
    char file[SOUND_FILE_MAX + 1];
    char label[SOUND_LABEL_MAX + 1];
};

struct sound_list {
    int count;
    sound_entry items[SOUNDS_MAX];
};

bool sound_is_selector(char c);

// The index of the entry with the selector, or -1.
int sound_find(const sound_list* list, char selector);
// The index of the entry for the file name, or -1.
int sound_find_file(const sound_list* list, const char* file);
// The first selector no entry has, in the order 1-9, A-Z, a-z, 0; or 0 when
// all are taken.
char sound_free_selector(const sound_list* list);

// The place of a selector in the order sound_free_selector takes them.
int sound_selector_rank(char selector);

// Parses the list file's text: one line "SELECTOR: FILE" or
// "SELECTOR: FILE | LABEL" per sound, blank lines and lines starting with #
// ignored. Returns 0, or -1 with *bad_line set to the first line that is not
// such a line, names a taken selector or file, or one more than fit.
int sound_list_parse(const char* text, size_t n, sound_list* out,
                     int* bad_line);
// Writes the list file's text, with its explanatory head; the length, or -1
// when it does not fit in size.
long sound_list_format(const sound_list* list, char* out, size_t size);

// Whether a name may be a sound's file name: a plain name of at most
// SOUND_FILE_MAX bytes of valid UTF-8 without control characters, "/" or
// "|", not starting with "." or a blank, and not a selector's link name.
bool sound_file_name_ok(const char* name);
// Whether a label may be kept: 1 to SOUND_LABEL_MAX bytes of valid UTF-8
// without control characters, not starting or ending with a blank.
bool sound_label_ok(const char* label);
// The label shown for an entry: its own, or its file name without the
// extension and with underscores as blanks.
void sound_label_of(const sound_entry* e, char* out, size_t size);

// The selector whose link name ("conteX.wav") the name is, or 0.
char sound_link_selector(const char* name);
// Writes the link name of a selector into out (at least 11 bytes).
void sound_link_name(char selector, char* out);

// Makes a safe file name for an uploaded file's name: the part after the
// last slash or backslash, bytes that may not stand in a name as "_",
// shortened at a character boundary with its extension kept, "Klang" when
// nothing is left. taken(name, ctx) says whether a name is in use; the name
// then gets " (2)", " (3)" ... before its extension. Returns 0, or -1 when
// no free name was found.
int sound_safe_name(const char* upload, bool (*taken)(const char*, void*),
                    void* ctx, char* out, size_t size);

// Moves the entry with the selector one place up (delta -1) or down (+1).
// -1 when there is no such entry or it is already at that end.
int sound_move(sound_list* list, char selector, int delta);
// Removes the entry at index i.
void sound_remove(sound_list* list, int i);

// The player page: the template with everything between the marker lines
// replaced by one button per entry, in order, with its escaped label.
// Returns the length, -1 when the template lacks the markers, -2 when the
// page does not fit in size.
long sound_page_render(const char* tmpl, size_t n, const sound_list* list,
                       char* out, size_t size);

// Writes s HTML-escaped (& < > " ') into out; the length, or -1 when it
// does not fit in size.
long sound_html_escape(const char* s, char* out, size_t size);

extern const char sound_page_begin[];
extern const char sound_page_end[];

#endif
