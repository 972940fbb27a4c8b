// The reply pipeline. Each edit reads the body from one buffer and writes it edited into the
// other, or leaves it where it is when it has nothing to change; the two buffers are the caller's
// and a scratch buffer of this module, and the body ends where the caller gave it.
#include "pagefilter/pipeline.h"

#include "core/limits.h"
#include "pagefilter/comments.h"
#include "pagefilter/embedded.h"
#include "pagefilter/links.h"

#include <cstring>

static char scratch[limits::pipeline_scratch_size];

namespace {

struct body_place {
    char *text;  // the body as edited so far, with a NUL after it
    char *other; // the buffer the next edit writes into
    int length;
};

// Takes an edit's result: its new length, or -1 when the body stayed where it was.
void take(body_place *b, int new_length) {
    if (new_length >= 0) {
        char *written = b->other;
        b->other = b->text;
        b->text = written;
        b->length = new_length;
    }
}

} // namespace

int run_reply_pipeline(char *body, int body_length, int capacity) {
    if (capacity > limits::pipeline_scratch_size) {
        capacity = limits::pipeline_scratch_size;
    }
    body[body_length] = '\0';
    body_place b{body, scratch, body_length};
    take(&b, rewrite_links(b.text, b.length, b.other, capacity));
    take(&b, remove_embedded_objects(b.text, b.length, b.other, capacity));
    take(&b, filter_comments(b.text, b.length, b.other, capacity));
    if (b.text != body) {
        std::memcpy(body, b.text, static_cast<size_t>(b.length) + 1);
    }
    return b.length;
}
