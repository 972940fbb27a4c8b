// In-process benchmark of the reply pipeline on generated discussion pages and filter tables,
// timed next to one memcpy of the same page in the same iterations.
#include "core/settings.h"
#include "filterlist/config.h"
#include "http/message.h"
#include "reference/reply_buffer.h"
#include "pagefilter/comments.h"
#include "pagefilter/embedded.h"
#include "pagefilter/links.h"
#include "pagefilter/pipeline.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The fixed reply head put in front of every body, so that message_buffer holds a whole 200
// text/html reply before the pipeline runs; it ends with the blank line that closes the header.
const char reply_header[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
// sizeof counts the literal's terminating NUL, so one is taken off: 17 bytes of status line, 25 of
// Content-Type line and 2 of blank line give 44, the offset at which every body starts.
constexpr int header_length = sizeof reply_header - 1;

// One page under test; its label goes into benchmark names such as "pipeline/500k/typical" and is
// what --profile matches against.
struct input_page {
    std::string label;
    std::string body;
};

// A filter table's label and raw file text, turned into the global filter table by load_table each
// time a benchmark or run needs it.
struct input_table {
    std::string label;
    std::string text;
};

// Binary mode keeps CR bytes and everything else unchanged; a file that cannot be opened ends the
// process with status 2 rather than benchmarking an empty page.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The global table is emptied by zeroing filter_count and then filled from this table's text, so
// each benchmark sees one table only.
void load_table(const input_table &t) {
    filter_count = 0;
    // A writable copy with a NUL after the last byte; the length handed to parse_config still
    // counts only the text, so the terminator sits just past the end.
    std::vector<char> text(t.text.begin(), t.text.end());
    text.push_back('\0');
    parse_config(text.data(), static_cast<int>(t.text.size()));
}

// Builds the reply exactly as a served one would sit in message_buffer: 44 header bytes, then the
// body, with message_info describing both; a 50,000-byte body gives total_length 50,044.
void place_reply(const std::string &body) {
    std::memcpy(message_buffer, reply_header, header_length);
    std::memcpy(message_buffer + header_length, body.data(), body.size());
    message_info.header_length = header_length;
    message_info.body_start = message_buffer + header_length;
    message_info.body_length = static_cast<int>(body.size());
    message_info.total_length = header_length + message_info.body_length;
}

// The reply pipeline as the serving loop runs it, over the body placed in message_buffer.
void filter_reply() {
    // The capacity passed is everything from body_start to the end of message_buffer, i.e.
    // message_buffer_size minus 44 here, so the pipeline may grow the body up to that; its return
    // value becomes the new body_length.
    char *body = message_info.body_start;
    message_info.body_length =
        run_reply_pipeline(body, message_info.body_length,
                           static_cast<int>(message_buffer + limits::message_buffer_size - body));
}

// The statistics lines of the pipeline go to /dev/null while timing.
struct quiet_stdout {
    // A duplicate of the original descriptor 1, kept so the destructor can put stdout back.
    int saved;
    quiet_stdout() {
        // Flushing first sends text already buffered to the real stdout instead of letting it leak
        // into /dev/null after the switch.
        std::fflush(stdout);
        saved = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        // dup2 points descriptor 1 at /dev/null; null_fd can then be closed, since descriptor 1
        // holds its own reference to the file.
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~quiet_stdout() {
        // Flushing before the restore sends what was written while quiet to /dev/null, not to the
        // terminal once descriptor 1 is back.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

using clock_type = std::chrono::steady_clock;

// The pipeline's edits, timed one by one over a few runs, each reading what the one before wrote
// (two buffers of the benchmark's own, as the pipeline has): median microseconds of the link
// rewriting, the embedded objects and the comment filter.
void time_steps(const input_page &page, double step_us[3]) {
    // Static so two message-buffer-sized arrays stay off the stack; each edit reads one and writes
    // the other, like the pipeline's own pair.
    static char first[limits::message_buffer_size];
    static char second[limits::message_buffer_size];
    // Fifteen runs; after sorting, index runs / 2 = 7 is the eighth value, the median.
    constexpr int runs = 15;
    std::vector<double> times[3];
    for (int run = 0; run < runs; ++run) {
        // Every run restarts from the original page, and the NUL after its last byte terminates
        // the text the first edit reads.
        std::memcpy(first, page.body.data(), page.body.size());
        first[page.body.size()] = '\0';
        char *text = first;
        char *other = second;
        auto length = static_cast<int>(page.body.size());
        // Each edit takes input text, its length, an output buffer and its size, and returns the
        // output length or a negative value. Only a non-negative result swaps the buffers, so
        // after a failed edit the next one reads the same input again; the time is recorded either
        // way.
        auto time_edit = [&](auto edit, int step) {
            auto t0 = clock_type::now();
            const int n = edit(text, length, other, limits::message_buffer_size);
            auto t1 = clock_type::now();
            times[step].push_back(std::chrono::duration<double>(t1 - t0).count() * 1e6);
            if (n >= 0) {
                std::swap(text, other);
                length = n;
            }
        };
        // The order fixes which slot of step_us holds which step: 0 links, 1 embedded objects, 2
        // comments.
        time_edit(rewrite_links, 0);
        time_edit(remove_embedded_objects, 1);
        time_edit(filter_comments, 2);
    }
    for (int k = 0; k < 3; ++k) {
        std::sort(times[k].begin(), times[k].end());
        step_us[k] = times[k][runs / 2];
    }
}

// Registered once per page and table pair. Only the pipeline span t1 to t2 is reported as
// iteration time (manual timing); the memcpy span t0 to t1 is summed separately as the reference
// for x_memcpy.
void bm_pipeline(benchmark::State &state, const input_page *page, const input_table *table) {
    // Parsing the table happens here, outside the timed loop, each time the library calls this
    // function.
    load_table(*table);
    double memcpy_seconds = 0;
    double pipeline_seconds = 0;
    // Starts far above any real iteration time, so the first iteration always replaces it.
    double best_seconds = 1e9;
    int out_length = 0;
    double step_us[3] = {0, 0, 0};
    {
        quiet_stdout quiet;
        for (auto _ : state) {
            auto t0 = clock_type::now();
            // The body is copied in again on every iteration because the pipeline edits it in
            // place; this copy is the memcpy being compared against.
            std::memcpy(message_buffer + header_length, page->body.data(), page->body.size());
            // ClobberMemory keeps the compiler from moving or dropping the writes across the clock
            // read, so the copy is actually inside t0 to t1.
            benchmark::ClobberMemory();
            auto t1 = clock_type::now();
            // filter_reply overwrote body_length with its output length, so the input description
            // is restored before each pass.
            message_info.header_length = header_length;
            message_info.body_start = message_buffer + header_length;
            message_info.body_length = static_cast<int>(page->body.size());
            filter_reply();
            benchmark::ClobberMemory();
            auto t2 = clock_type::now();
            double pipeline = std::chrono::duration<double>(t2 - t1).count();
            memcpy_seconds += std::chrono::duration<double>(t1 - t0).count();
            pipeline_seconds += pipeline;
            best_seconds = pipeline < best_seconds ? pipeline : best_seconds;
            out_length = message_info.body_length;
            // With UseManualTime this is the only time the library sees, so its reported times
            // leave out the memcpy and the bookkeeping.
            state.SetIterationTime(pipeline);
        }
        // Called after the timed loop but still inside the quiet block, so the pipeline's
        // statistics lines from these runs are discarded too.
        time_steps(*page, step_us);
    }
    // Example: a 0.5 MB page, 100 iterations and 0.2 s of pipeline time give 2,000 us per
    // iteration and us_per_MB = 4,000; x_memcpy is a ratio of sums, which equals the ratio of the
    // means.
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(page->body.size()) / 1e6;
    state.counters["page_MB"] = mb;
    state.counters["out_MB"] = out_length / 1e6;
    state.counters["memcpy_us"] = memcpy_seconds / n * 1e6;
    state.counters["us_per_MB"] = pipeline_seconds / n * 1e6 / mb;
    // Uses the quickest single iteration rather than the mean, the figure the "quickest run"
    // growth line in main compares.
    state.counters["best_us_per_MB"] = best_seconds * 1e6 / mb;
    state.counters["x_memcpy"] = pipeline_seconds / memcpy_seconds;
    state.counters["links_us"] = step_us[0];
    state.counters["objects_us"] = step_us[1];
    state.counters["comments_us"] = step_us[2];
    // Makes the library print a bytes-per-second column from the input page size, whatever the
    // output size is.
    state.SetBytesProcessed(static_cast<int64_t>(page->body.size()) * state.iterations());
}

// Per-repetition statistics for ComputeStatistics; an empty vector gives 0 instead of
// dereferencing an end iterator.
double statistic_min(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double statistic_max(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Keeps the aggregates so that a summary can be printed after the console table.
class summary_reporter : public benchmark::ConsoleReporter {
  public:
    // One aggregate's figures for one benchmark, taken from its counters and real time.
    struct figures {
        double us_per_mb = 0;
        double best_us_per_mb = 0;
        double x_memcpy = 0;
        double pipeline_us = 0;
        double memcpy_us = 0;
    };
    // Outer key is the registered name such as "pipeline/50k/full"; inner key is the aggregate's
    // name, such as "median", "min" or "max".
    std::map<std::string, std::map<std::string, figures>> by_name; // name -> aggregate -> figures

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Single repetitions are skipped; only the aggregates over repetitions are kept.
            if (r.run_type != Run::RT_Aggregate) {
                continue;
            }
            figures f;
            // A counter missing from the run reads as 0.
            auto get = [&](const char *key) {
                auto it = r.counters.find(key);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            f.us_per_mb = get("us_per_MB");
            f.best_us_per_mb = get("best_us_per_MB");
            f.x_memcpy = get("x_memcpy");
            f.memcpy_us = get("memcpy_us");
            // Real time in the benchmark's unit, microseconds here, which under manual timing is
            // the pipeline time per iteration.
            f.pipeline_us = r.GetAdjustedRealTime();
            by_name[r.run_name.function_name][r.aggregate_name] = f;
        }
        // The console table is still printed as usual after the figures are kept.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    // The default data directory comes from the build; --data= replaces it.
    std::string data_dir = MIVREL_BENCH_DATA;
    int repetitions = 5;
    std::string profile_case;
    int profile_runs = 10;
    std::vector<char *> rest;
    // The loop starts at 0 so argv[0] lands first in rest, where benchmark::Initialize expects the
    // program name; every option not handled here is passed on.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data=", 7) == 0) {
            data_dir = argv[i] + 7;
        } else if (std::strncmp(argv[i], "--profile=", 10) == 0) {
            // --profile=PAGE/TABLE[:RUNS], e.g. --profile=1500k/typical:20
            profile_case = argv[i] + 10;
            // For "1500k/typical:20" the run count becomes 20 and the case is cut to
            // "1500k/typical"; without a colon the 10 runs stay. A count atoi cannot read becomes
            // 0, and the loop then runs nothing.
            size_t colon = profile_case.find(':');
            if (colon != std::string::npos) {
                profile_runs = std::atoi(profile_case.c_str() + colon + 1);
                profile_case.resize(colon);
            }
        } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            repetitions = std::atoi(argv[i] + 7);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Initialize takes the count by pointer and may drop the flags it consumes.
    int rest_count = static_cast<int>(rest.size());

    // Fixed listen host and port, so every run sees the same proxy settings.
    std::snprintf(proxy_settings.listen_host, sizeof proxy_settings.listen_host, "127.0.0.1");
    proxy_settings.listen_port = 4004;

    // Static, and never resized after registration, because RegisterBenchmark keeps pointers to
    // these elements until the benchmarks have run.
    static std::vector<input_page> pages;
    // Reads data_dir/discussion-50k.html, -500k and -1500k; a missing file exits with status 2.
    for (const char *label : {"50k", "500k", "1500k"}) {
        pages.push_back({label, read_file(data_dir + "/discussion-" + label + ".html")});
    }
    static std::vector<input_table> tables;
    for (const char *label : {"typical", "full"}) {
        tables.push_back({label, read_file(data_dir + "/" + label + ".conf")});
    }

    // Profile mode runs no benchmarks: the first page and table whose "PAGE/TABLE" equals the case
    // runs the pipeline profile_runs times and returns 0; no match returns 2.
    if (!profile_case.empty()) {
        // a plain loop over one page and table, for profilers
        for (const input_table &t : tables) {
            for (const input_page &p : pages) {
                if (p.label + "/" + t.label != profile_case) {
                    continue;
                }
                load_table(t);
                quiet_stdout quiet;
                for (int i = 0; i < profile_runs; ++i) {
                    // The body is placed anew before each run, since the previous run edited it in
                    // place.
                    place_reply(p.body);
                    filter_reply();
                }
                return 0;
            }
        }
        std::fprintf(stderr, "no page/table %s\n", profile_case.c_str());
        return 2;
    }

    // one untimed run of each, to show what the pipeline does to the pages
    for (const input_table &t : tables) {
        // One untimed pass per table and page, printing sizes in and out before any timing starts.
        load_table(t);
        for (const input_page &p : pages) {
            std::printf("%s/%s: %zu bytes in\n", p.label.c_str(), t.label.c_str(), p.body.size());
            place_reply(p.body);
            filter_reply();
            std::printf("  %d bytes out\n", message_info.body_length);
        }
    }
    std::printf("\n");

    // Six benchmarks: three pages times two tables, each repeated --reps times (5 by default) with
    // at least 0.2 s per repetition, reporting mean, median and stddev plus the min and max added
    // here.
    for (const input_table &t : tables) {
        for (const input_page &p : pages) {
            std::string name = "pipeline/" + p.label + "/" + t.label;
            benchmark::RegisterBenchmark(name.c_str(), bm_pipeline, &p, &t)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.2)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(true)
                ->ComputeStatistics("min", statistic_min)
                ->ComputeStatistics("max", statistic_max);
        }
    }
    // Called after registration with the leftover arguments, so library flags such as a benchmark
    // filter still apply.
    benchmark::Initialize(&rest_count, rest.data());
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // One row per benchmark: min, median and max across repetitions of pipeline microseconds,
    // microseconds per MB and the ratio to memcpy.
    std::printf("\nSummary (over %d repetitions: min / median / max)\n", repetitions);
    std::printf("%-24s %-28s %-28s %s\n", "benchmark", "pipeline us", "us per MB", "x memcpy");
    for (auto &[name, aggregates] : reporter.by_name) {
        // operator[] inserts all-zero figures for a missing aggregate, so the row prints zeros
        // rather than failing.
        auto &lo = aggregates["min"];
        auto &md = aggregates["median"];
        auto &hi = aggregates["max"];
        std::printf("%-24s %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f   %6.2f %6.2f %6.2f\n",
                    name.c_str(), lo.pipeline_us, md.pipeline_us, hi.pipeline_us, lo.us_per_mb,
                    md.us_per_mb, hi.us_per_mb, lo.x_memcpy, md.x_memcpy, hi.x_memcpy);
    }
    for (const input_table &t : tables) {
        // Growth compares the largest and smallest page under the same table; a table is skipped
        // when either benchmark is absent, for example filtered out.
        auto small = reporter.by_name.find("pipeline/50k/" + t.label);
        auto large = reporter.by_name.find("pipeline/1500k/" + t.label);
        if (small == reporter.by_name.end() || large == reporter.by_name.end()) {
            continue;
        }
        for (const char *which : {"min", "median", "max"}) {
            // Example: 4,200 us/MB at 1.5 MB against 3,500 us/MB at 50 KB gives 1.20, within the
            // 1.30 goal; 1.0 would mean time grows exactly in step with size.
            double growth = large->second[which].us_per_mb / small->second[which].us_per_mb;
            std::printf("growth %-8s time per MB at 1.5 MB / at 50 KB (%s): %.2f (goal <= 1.30)\n",
                        t.label.c_str(), which, growth);
        }
        // the quickest single run of each page: what the code costs where nothing else interferes
        const double best =
            large->second["min"].best_us_per_mb / small->second["min"].best_us_per_mb;
        // Compares the quickest single iterations, taken from the min aggregate of best_us_per_MB,
        // so noise from slower iterations is left out.
        std::printf("growth %-8s time per MB at 1.5 MB / at 50 KB (quickest run of each): %.2f "
                    "(goal <= 1.30)\n",
                    t.label.c_str(), best);
    }
    benchmark::Shutdown();
    return 0;
}
