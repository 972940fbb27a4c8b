// The content rows of the filter table, looked for as whole words: the letters A-Z and a-z
// compared without regard to case, no letter right before the word and none right after it.
#pragma once

// Takes the content rows (of one byte or more) of filter_table; called once per reply, so that
// the searches see the table as it is.
void prepare_listed_words();

// Whether a content row occurs as a whole word that starts in [from, to) and ends at or before
// `to`. The byte at `to` is read, since it decides whether a word ending there ends there;
// `before` stands for the byte before `from` ('\0' at the start of the text).
bool holds_listed_word(const char *from, const char *to, char before);
