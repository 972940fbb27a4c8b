// Embedded-object removal: object, embed, script and noscript elements around listed URL fragments.
#pragma once

// 1 when the text at `point` begins with one of the eight object, embed, script and noscript
// tags (or the page ends inside one's first bytes), else 0.
int is_embed_tag(const char *point);

// Writes text[0, length] (the body and the NUL after it) into `out` without the elements around
// each occurrence of a url_entry, and returns the new length; -1, with nothing written, when none
// goes. `out` holds `capacity` bytes, at least length + 1: the text only shrinks. Prints one line
// when any element went.
int remove_embedded_objects(const char *text, int length, char *out, int capacity);
