#pragma once
// Paired comparison of two sides, A and B, on a shared and noisy machine.
//
// Figures taken apart (best of A now, best of B a minute later) mislead when other work comes and goes, so
// every comparison here runs A and B alternately, each run a fresh process, and reports the median of the
// per-pair ratios A/B beside the median of each side. The order inside a pair swaps every pair (AB, BA,
// AB, ...), so a side gains nothing from running first. Warm-up runs of each side come first and are
// discarded (they fill the page cache with the input file and the programs), and the summary says so.
//
// A side is a shell command (run with /bin/sh -c, so a pipeline is one side: a fresh pipeline each run).
// Its figure is either
//   - WholeProcess: the wall time from starting the command to its end, in seconds (file loads: start-up,
//     page faults and exit count, as a user meets them), or
//   - Printed: a number the command prints, the first number of its last non-empty line of standard output
//     (for figures that only part of a run yields; the command prints it in the unit the caller names).
// A command that exits with a non-zero status, or a Printed side that prints no number, fails the run.
//
// Typical use, from a bench that re-invokes itself for one load:
//
//   bench::Side ours{"Tesmura load", bench::selfCommand({"--load", file})};
//   bench::Side xlrd{"python3-xlrd", "/usr/bin/python3 -c '...' " + bench::shellQuote(file)};
//   bench::Options o;
//   o.goal = {bench::Goal::AtLeast, 3.0};          // on the ratio A/B
//   auto r = bench::comparePaired(".xls load, fresh process each", xlrd, ours, o);
//   // prints both medians (min, max), the median ratio A/B with its min and max, and the goal
//
// Ratios are always A/B: pass the sides in the order whose quotient the goal speaks of.

#include <string>
#include <vector>

namespace bench {

enum class Figure { WholeProcess, Printed };

struct Side {
    std::string label;   // printed as the side's name
    std::string command; // run with /bin/sh -c in a fresh process for every run
    Figure figure = Figure::WholeProcess;
};

// One run of one side. rusage figures cover the command and every process it waited for.
struct Run {
    double figure = 0;      // what is compared: wall seconds, or the printed number
    double wallSeconds = 0; // start of the command to its end
    double cpuSeconds = 0;  // user + system
    long maxRssKb = 0;      // largest resident set among the processes
    long minorFaults = 0;
    long majorFaults = 0;
    std::string output; // standard output (its last 64 kB)
};

struct Stats {
    double median = 0, min = 0, max = 0;
};
// Median (mean of the two middle values for an even count), smallest and largest; zeros when empty.
Stats statsOf(std::vector<double> values);

struct Goal {
    enum Kind { None, AtMost, AtLeast } kind = None;
    double limit = 0;
    bool metBy(double ratio) const;
};

struct Options {
    int pairs = 7;           // at least 5 are always run
    int warmups = 1;         // runs of each side discarded before the pairs
    std::string unit = "s";  // unit of the figures, for printing
    Goal goal;               // on the median of the ratios A/B
    bool quiet = false;      // true: no line per pair, only the summary
};

struct PairedResult {
    bool ok = false;
    std::string error; // why the comparison stopped, when !ok
    std::vector<Run> a, b;
    std::vector<double> ratios; // a[i].figure / b[i].figure, in the order the pairs ran
    Stats aFigure, bFigure, ratio;
    bool goalMet = false;
};

// Runs one side once. Throws std::runtime_error when the command fails or prints no number.
Run runOnce(const Side& side);

// Runs the warm-ups and the pairs, prints a line per pair (unless quiet) and the summary to stdout, and
// returns everything measured. Failure of any run stops the comparison (printed, and ok = false).
PairedResult comparePaired(const std::string& title, const Side& a, const Side& b, const Options& options);

// One side alone, repeated in fresh processes (for goals on an absolute figure): warm-ups discarded,
// then `runs` runs (at least 5); prints the median, min and max and returns them.
struct RepeatedResult {
    bool ok = false;
    std::string error;
    std::vector<Run> runs;
    Stats figure;
};
RepeatedResult repeatFresh(const std::string& title, const Side& side, int runs = 7, int warmups = 1,
                           const std::string& unit = "s");

// Single-quotes a word for /bin/sh.
std::string shellQuote(const std::string& word);
// A command that runs this executable again with the given arguments, each quoted.
std::string selfCommand(const std::vector<std::string>& args);
// The machine's load averages ("0.52 0.61 0.70" from /proc/loadavg) and core count, for the record.
std::string machineLoad();

} // namespace bench
