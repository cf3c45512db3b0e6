// Starts as the program does and prints, at each start, its process ID and the glibc tunables it sees.
#include "app/HeapPages.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int, char** argv) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("%d %s\n", static_cast<int>(::getpid()), tunables ? tunables : "(unset)");
    std::fflush(stdout);
    StartWithLargeHeapPages(argv);
    return 0;
}
