#include "app/HeapPages.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr char kVariable[] = "GLIBC_TUNABLES";
constexpr char kName[] = "glibc.malloc.hugetlb";

bool hugePagesSwitchedOff() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    // No such file: a kernel without them.
    return !std::getline(setting, text) || text.find("[never]") != std::string::npos;
}

} // namespace

void StartWithLargeHeapPages(char** argv) {
    const char* current = std::getenv(kVariable);
    if (current && std::strstr(current, kName)) return;
    // Under valgrind a new start would run outside it.
    if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload")) return;
    if (hugePagesSwitchedOff()) return;
    const std::string saved = current ? current : "";
    const std::string value = (saved.empty() ? "" : saved + ":") + kName + "=1";
    if (::setenv(kVariable, value.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Not started again: go on as we are, and hand no changed setting to programs started later.
    if (current)
        ::setenv(kVariable, saved.c_str(), 1);
    else
        ::unsetenv(kVariable);
}
