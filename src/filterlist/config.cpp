// Reading, echoing and extending the kill file.
#include "filterlist/config.h"

#include "core/settings.h"
#include "core/text.h"
#include "platform/system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

filter_entry filter_table[limits::filter_table_size];
int filter_count;

static const char config_file_name[] = "mivrel.conf";

namespace {

struct keyword {
    const char *text;
    int length;
};

// The first word of a line decides; it must be one of these, in this letter case.
constexpr keyword keywords[] = {{"server", 6}, {"host", 4}, {"port", 4}, {"name", 4},
                                {"link", 4},   {"cont", 4}, {"xurl", 4}};

constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

// The kill file is read in pieces of this size, and each line is kept up to the size of its
// field: a longer line is too long for any value, which is all that matters about its rest.
char read_piece[limits::config_read_size];

// The parser's state between pieces of the text.
struct config_parser {
    char line[limits::config_line_size]; // the line so far, white space already normalised
    int line_length;                     // bytes of it, also those beyond the field
    int number;                          // lines finished so far
    int held;                            // the byte waiting for its successor, or -1
    char start[3];                       // the file's first bytes, while they may be a mark
    int start_count;                     // bytes of start[] in use; -1 once past the start
    int entries_ignored_full;
};

config_parser parser;

// The file as the proxy last read or wrote it, and how many lines it had then.
sys_file_stamp known_stamp;
int known_line_count;
bool said_gone;

bool ends_text(int c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\0' || c < 0;
}

void warn_line(int number, const char *reason) {
    std::printf("Line %d of %s ignored: %s.\n", number, config_file_name, reason);
}

// Copies a setting's value into its field, refusing a value that does not fit.
void set_host_field(char *field, const char *value, int number) {
    size_t length = std::strlen(value);
    if (length >= static_cast<size_t>(limits::host_name_size)) {
        warn_line(number, "value longer than 255 bytes");
        return;
    }
    std::memcpy(field, value, length + 1);
}

// A port is a decimal number from 1 to 65535, written with digits only.
void set_port(const char *value, int number) {
    value += std::strspn(value, " ");
    size_t digits = std::strspn(value, "0123456789");
    long long port = digits >= 1 && digits <= 5 && value[digits] == '\0' ? read_decimal(value) : 0;
    if (port < 1 || port > 65535) {
        warn_line(number, "port must be a number from 1 to 65535");
        return;
    }
    proxy_settings.listen_port = static_cast<int>(port);
}

void add_entry_line(char kind, const char *value, int number) {
    int length = static_cast<int>(std::strlen(value));
    if (length > limits::filter_text_max) {
        warn_line(number, "value longer than 64 bytes");
        return;
    }
    if (add_filter_entry(kind, value, length, number) != 0) {
        ++parser.entries_ignored_full;
    }
}

// Names the first word of a line that is no keyword, printable bytes only and cut short.
void warn_unknown_keyword(const char *line, int number) {
    char shown[limits::config_word_shown + 1];
    int n = 0;
    for (; n < limits::config_word_shown && line[n] != '\0' && line[n] != ' '; ++n) {
        unsigned char c = static_cast<unsigned char>(line[n]);
        shown[n] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    std::printf("Line %d of %s ignored: unknown keyword \"%s%s\".\n", number, config_file_name,
                shown, line[n] != '\0' && line[n] != ' ' ? "..." : "");
}

void apply_line(const char *line, int number) {
    if (line[0] == '#' || line[std::strspn(line, " ")] == '\0') {
        return;
    }
    if (line[0] == ' ') {
        warn_line(number, "white space before the keyword");
        return;
    }
    for (const keyword &k : keywords) {
        const int n = k.length;
        if (std::strncmp(line, k.text, static_cast<size_t>(n)) != 0 ||
            (line[n] != ' ' && line[n] != '\0')) {
            continue;
        }
        const char *value = line[n] == ' ' ? line + n + 1 : "";
        if (value[std::strspn(value, " ")] == '\0') {
            warn_line(number, "no value");
        } else if (k.text[0] == 's') {
            set_host_field(proxy_settings.server_name, value, number);
        } else if (k.text[0] == 'h') {
            set_host_field(proxy_settings.listen_host, value, number);
        } else if (k.text[0] == 'p') {
            set_port(value, number);
        } else {
            add_entry_line(line[0], value, number);
        }
        return;
    }
    warn_unknown_keyword(line, number);
}

// A line is complete: its text runs to its first CR or NUL, and its rest beyond the field is
// known only by its length.
void finish_line() {
    const int kept = parser.line_length < limits::config_line_size - 1
                         ? parser.line_length
                         : limits::config_line_size - 1;
    parser.line[kept] = '\0';
    char *cr = static_cast<char *>(std::memchr(parser.line, '\r', static_cast<size_t>(kept)));
    if (cr != nullptr) {
        *cr = '\0';
    }
    apply_line(parser.line, ++parser.number);
    parser.line_length = 0;
}

// One byte of normalised text.
void take_normalised(char c) {
    if (c == '\n') {
        finish_line();
        return;
    }
    if (parser.line_length < limits::config_line_size - 1) {
        parser.line[parser.line_length] = c;
    }
    if (parser.line_length < limits::config_line_size) {
        ++parser.line_length;
    }
}

// White space is normalised as each byte meets its successor (`next`, -1 at the end): a TAB
// becomes a space, a CR that does not start a CR LF ends a line as LF does, and a space before
// another space, a line end, a NUL or the end of the text is dropped. A TAB is tested against
// the byte after it before that byte is turned itself.
void take_with_next(char c, int next) {
    if (c == '\t') {
        c = ' ';
    }
    if (c == '\r' && next != '\n') {
        c = '\n';
    }
    if (c == ' ' && ends_text(next)) {
        return;
    }
    take_normalised(c);
}

void release_start_bytes();

// Each byte of the text meets its successor before it is normalised.
void take_byte(int c) {
    if (parser.held >= 0) {
        take_with_next(static_cast<char>(parser.held), c);
    }
    parser.held = c;
}

// A UTF-8 byte-order mark at the very start of the file is dropped; the first bytes wait until it
// is clear whether they are one.
void take_file_byte(char c) {
    if (parser.start_count < 0) {
        take_byte(static_cast<unsigned char>(c));
        return;
    }
    parser.start[parser.start_count++] = c;
    if (std::memcmp(parser.start, byte_order_mark, static_cast<size_t>(parser.start_count)) != 0) {
        release_start_bytes();
    } else if (parser.start_count == 3) {
        parser.start_count = -1; // a whole mark: dropped
    }
}

void release_start_bytes() {
    const int count = parser.start_count;
    parser.start_count = -1;
    for (int i = 0; i < count; ++i) {
        take_byte(static_cast<unsigned char>(parser.start[i]));
    }
}

void parse_begin() {
    parser.line_length = 0;
    parser.number = 0;
    parser.held = -1;
    parser.start_count = 0;
    parser.entries_ignored_full = 0;
}

void parse_piece(const char *text, int length) {
    for (int i = 0; i < length; ++i) {
        take_file_byte(text[i]);
    }
}

void parse_end() {
    if (parser.start_count > 0) {
        release_start_bytes(); // a file that ends inside the first bytes of a mark
    }
    take_byte(-1);
    if (parser.line_length > 0) {
        finish_line();
    }
    known_line_count = parser.number;
    if (parser.entries_ignored_full != 0) {
        std::printf("Filter table full: %d entry lines of %s ignored.\n",
                    parser.entries_ignored_full, config_file_name);
    }
}

void report_missing_file() {
    char directory[limits::config_path_size];
    if (sys_working_directory(directory, sizeof directory) != 0) {
        std::snprintf(directory, sizeof directory, "%s", "the working directory");
    }
    std::printf("No %s in \"%s\" (%s); the defaults are used.\n", config_file_name, directory,
                std::strerror(errno));
}

// Reads the file into the parser; false when it cannot be opened. The stamp is taken before the
// read, so that a change made while reading is seen by the next check.
bool read_config_file() {
    sys_file_stamp stamp{};
    sys_file_stamp_of(config_file_name, &stamp);
    std::FILE *file = std::fopen(config_file_name, "rb");
    if (file == nullptr) {
        return false;
    }
    parse_begin();
    size_t count = 0;
    while ((count = std::fread(read_piece, 1, sizeof read_piece, file)) > 0) {
        parse_piece(read_piece, static_cast<int>(count));
    }
    if (std::ferror(file)) {
        std::printf("Reading %s failed part way; the lines before are used.\n", config_file_name);
    }
    std::fclose(file);
    parse_end();
    known_stamp = stamp;
    said_gone = false;
    return true;
}

// Replaces the filter table by the file's entries; a file that cannot be opened leaves it as it was.
bool read_table_again() {
    const int old_count = filter_count;
    filter_count = 0;
    if (!read_config_file()) {
        filter_count = old_count;
        return false;
    }
    return true;
}

// The proxy's own change to the file is no change to read again, unless the file changed
// before it too (`before` is its stamp right before the proxy's change).
void note_own_change(const sys_file_stamp &before) {
    if (sys_same_stamp(before, known_stamp)) {
        sys_file_stamp_of(config_file_name, &known_stamp);
    }
}

} // namespace

void parse_config(const char *text, int length) {
    parse_begin();
    parse_piece(text, length);
    parse_end();
}

void load_config() {
    if (!read_config_file()) {
        report_missing_file();
    }
}

config_reload reload_config_if_changed() {
    sys_file_stamp now{};
    if (sys_file_stamp_of(config_file_name, &now) != 0 || sys_same_stamp(now, known_stamp)) {
        return config_unchanged;
    }
    if (!now.exists) {
        if (!said_gone) {
            std::printf("%s %s is gone; the list stays as it is.\n", timestamp_text(),
                        config_file_name);
            said_gone = true;
        }
        known_stamp = now;
        return config_gone;
    }
    std::printf("%s %s changed; it is read again.\n", timestamp_text(), config_file_name);
    if (!read_table_again()) {
        std::printf("%s %s cannot be read (%s); the list stays as it is.\n", timestamp_text(),
                    config_file_name, std::strerror(errno));
        known_stamp = now;
        return config_unchanged;
    }
    echo_config();
    return config_reloaded;
}

void echo_config() {
    std::printf("servername: \"%s\"\n", proxy_settings.server_name);
    std::printf("  hostname: \"%s\"\n", proxy_settings.listen_host);
    std::printf("      port: %d\n", proxy_settings.listen_port);
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        const char *label = e.kind == name_entry      ? "      name"
                            : e.kind == link_entry    ? "      link"
                            : e.kind == content_entry ? "   content"
                                                      : "       url";
        std::printf("%s: \"%s\"\n", label, e.text);
    }
    std::printf("\n");
}

int find_filter_entry(char kind, const char *text, int length) {
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.kind == kind && e.length == length &&
            std::memcmp(e.text, text, static_cast<size_t>(length)) == 0) {
            return i;
        }
    }
    return -1;
}

int add_filter_entry(char kind, const char *text, int length, int line) {
    if (filter_count >= limits::filter_table_size || length < 0 ||
        length > limits::filter_text_max) {
        return 1;
    }
    filter_entry &e = filter_table[filter_count++];
    e.kind = kind;
    e.length = length;
    std::memcpy(e.text, text, static_cast<size_t>(length));
    e.text[length] = '\0';
    e.line = line;
    return 0;
}

int append_filter_line(const char *format, const char *text) {
    sys_file_stamp before{};
    sys_file_stamp_of(config_file_name, &before);
    // Appended in text mode, so that the new line ends as the system's text files do (CR LF on
    // Windows). The file is read as bytes all the same: the parser takes CR LF, LF and a lone CR
    // alike, and its line numbers must agree with the rewrite, which copies bytes.
    std::FILE *file = std::fopen(config_file_name, "a+");
    if (file == nullptr) {
        return 0;
    }
    // a last line without its line end would otherwise run into the new one (a lone CR ends a
    // line already: another line end after it would make an empty line the count misses)
    bool ok = true;
    int last = std::fseek(file, -1, SEEK_END) == 0 ? std::fgetc(file) : '\n';
    if (last != '\n' && last != '\r') {
        ok = std::fseek(file, 0, SEEK_END) == 0 && std::fputc('\n', file) != EOF;
    }
    ok = ok && std::fseek(file, 0, SEEK_END) == 0 && std::fprintf(file, format, text) > 0;
    if (std::fclose(file) != 0 || !ok) {
        return 0;
    }
    note_own_change(before);
    return ++known_line_count;
}

namespace {

// Copies the kill file to `out` without the listed lines, cutting it into lines as the parser
// numbers them: a line ends at LF, or at a CR not followed by LF. A byte-order mark at the start
// belongs to no line and stays.
struct line_copier {
    sys_new_file *out;
    const int *skip;
    int skip_count;
    int number;     // the line the next byte belongs to, from 1
    bool after_cr;  // the byte before was a CR
    long mark_left; // bytes of a byte-order mark still to come
    bool failed;
};

bool skipped(const line_copier &c) {
    for (int i = 0; i < c.skip_count; ++i) {
        if (c.skip[i] == c.number) {
            return true;
        }
    }
    return false;
}

void write_run(line_copier *c, const char *from, const char *to) {
    if (to > from && !c->failed) {
        c->failed = sys_new_file_write(c->out, from, to - from) != 0;
    }
}

// Writes the piece's bytes that belong to kept lines, in runs.
void copy_piece(line_copier *c, const char *data, long length) {
    const char *run = data;
    bool keeping = true;
    for (long i = 0; i < length; ++i) {
        const char byte = data[i];
        if (c->after_cr && byte != '\n') {
            ++c->number; // the CR ended its line
        }
        c->after_cr = byte == '\r';
        const bool keep = c->mark_left > 0 || !skipped(*c);
        if (c->mark_left > 0) {
            --c->mark_left;
        }
        if (keep != keeping) {
            if (keeping) {
                write_run(c, run, data + i);
            }
            run = data + i;
            keeping = keep;
        }
        if (byte == '\n') {
            ++c->number;
        }
    }
    if (keeping) {
        write_run(c, run, data + length);
    }
}

} // namespace

int remove_config_lines(const int *lines, int count, char *failure, int failure_size) {
    static const char temp_name[] = "mivrel.conf.new";
    sys_file_stamp before{};
    sys_file_stamp_of(config_file_name, &before);
    if (!sys_same_stamp(before, known_stamp)) {
        std::snprintf(failure, static_cast<size_t>(failure_size), "%s",
                      "the file changed since it was last read; reload the list and try again");
        return 1;
    }
    std::FILE *in = std::fopen(config_file_name, "rb");
    sys_new_file *out = in ? sys_new_file_open(temp_name) : nullptr;
    if (out == nullptr) {
        std::snprintf(failure, static_cast<size_t>(failure_size), "%s cannot be %s (%s)",
                      in ? temp_name : config_file_name, in ? "written" : "read",
                      in ? sys_error_text(sys_last_error()) : std::strerror(errno));
        if (in) {
            std::fclose(in);
        }
        return 1;
    }
    line_copier copier{out, lines, count, 1, false, 0, false};
    size_t n = 0;
    for (bool first = true;
         !copier.failed && (n = std::fread(read_piece, 1, sizeof read_piece, in)) > 0;
         first = false) {
        if (first && n >= 3 && std::memcmp(read_piece, byte_order_mark, 3) == 0) {
            copier.mark_left = 3;
        }
        copy_piece(&copier, read_piece, static_cast<long>(n));
    }
    const bool read_failed = std::ferror(in) != 0;
    std::fclose(in);
    if (copier.failed || read_failed ||
        sys_new_file_commit(out, temp_name, config_file_name) != 0) {
        if (copier.failed || read_failed) {
            sys_new_file_discard(out, temp_name);
        }
        std::snprintf(failure, static_cast<size_t>(failure_size),
                      "%s could not be rewritten (%s); it is as it was", config_file_name,
                      read_failed ? "a read failed" : sys_error_text(sys_last_error()));
        return 1;
    }
    read_table_again();
    return 0;
}
