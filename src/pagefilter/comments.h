// The comment filter: removes listed authors' and words' comments, adds an "X" link to every
// other comment, and repairs the comments' alternating class.
#pragma once

// Writes text[0, length] (the body and the NUL after it) into `out` with its comment blocks
// filtered, and returns the new length; -1, with nothing written, when the walk changed nothing.
// `text` and `out` each hold `capacity` bytes (at least length + 1): an insertion that would no
// longer leave room for the body and its NUL is left out, and the walk may move bytes around in
// text's buffer. Prints one statistics line when any block was found.
int filter_comments(char *text, int length, char *out, int capacity);
