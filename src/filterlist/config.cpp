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
    if (add_filter_entry(kind, value, length) != 0) {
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

} // namespace

void parse_config(const char *text, int length) {
    parse_begin();
    parse_piece(text, length);
    parse_end();
}

// The kill file is a text file: where the system's text files end their lines in CR LF (Windows),
// text mode reads each as LF and writes LF as CR LF; elsewhere text mode changes nothing.
void load_config() {
    std::FILE *file = std::fopen(config_file_name, "r");
    if (file == nullptr) {
        report_missing_file();
        return;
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

int add_filter_entry(char kind, const char *text, int length) {
    if (filter_count >= limits::filter_table_size || length < 0 ||
        length > limits::filter_text_max) {
        return 1;
    }
    filter_entry &e = filter_table[filter_count++];
    e.kind = kind;
    e.length = length;
    std::memcpy(e.text, text, static_cast<size_t>(length));
    e.text[length] = '\0';
    return 0;
}

int append_filter_line(const char *format, const char *text) {
    std::FILE *file = std::fopen(config_file_name, "a+");
    if (file == nullptr) {
        return 1;
    }
    // a last line without its LF would otherwise run into the new one
    bool ok = true;
    if (std::fseek(file, -1, SEEK_END) == 0 && std::fgetc(file) != '\n') {
        ok = std::fseek(file, 0, SEEK_END) == 0 && std::fputc('\n', file) != EOF;
    }
    ok = ok && std::fseek(file, 0, SEEK_END) == 0 && std::fprintf(file, format, text) > 0;
    return (std::fclose(file) == 0 && ok) ? 0 : 1;
}
