// The comment filter: removes listed authors' and words' comments, adds an "X" link to every
// other comment, and repairs the comments' alternating class.
#pragma once

#include "filterlist/filter_url.h"

// Walks the comment blocks of the body; prints one statistics line when any block was found.
void filter_comments();
