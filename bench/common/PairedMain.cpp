// Paired comparison of two shell commands from the command line (see PairedRuns.h):
//
//   bench_paired [--pairs N] [--warmups N] [--printed] [--unit U] [--at-most X | --at-least X]
//                TITLE LABEL_A COMMAND_A LABEL_B COMMAND_B
//
// Without --printed each figure is the command's whole wall time in seconds; with it, the number the
// command prints last. Exit status 0 when the comparison ran (whatever the goal), 1 when it could not.

#include "bench/common/PairedRuns.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bench::Options o;
    bench::Figure figure = bench::Figure::WholeProcess;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pairs" && hasValue)
            o.pairs = std::atoi(argv[++i]);
        else if (arg == "--warmups" && hasValue)
            o.warmups = std::atoi(argv[++i]);
        else if (arg == "--unit" && hasValue)
            o.unit = argv[++i];
        else if (arg == "--at-most" && hasValue)
            o.goal = {bench::Goal::AtMost, std::atof(argv[++i])};
        else if (arg == "--at-least" && hasValue)
            o.goal = {bench::Goal::AtLeast, std::atof(argv[++i])};
        else if (arg == "--printed")
            figure = bench::Figure::Printed;
        else
            words.push_back(arg);
    }
    if (words.size() != 5) {
        std::fprintf(stderr, "usage: bench_paired [--pairs N] [--warmups N] [--printed] [--unit U] "
                             "[--at-most X | --at-least X] TITLE LABEL_A COMMAND_A LABEL_B COMMAND_B\n");
        return 2;
    }
    const bench::Side a{words[1], words[2], figure};
    const bench::Side b{words[3], words[4], figure};
    return bench::comparePaired(words[0], a, b, o).ok ? 0 : 1;
}
