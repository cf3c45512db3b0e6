#pragma once
// Large pages for the heap. A run over a large sheet creates millions of cells in fresh memory, and every
// 4 KiB page of it costs a page fault when first touched (about 16 us each on a virtual machine, a third of
// a row's own cost). glibc's malloc asks the kernel for transparent huge pages when its tunable
// glibc.malloc.hugetlb=1 is set, and tunables are read only when a process starts. So, called first thing
// in main, this starts the program once more with the tunable added to GLIBC_TUNABLES (other tunables are
// kept). It returns at once, changing nothing, where the tunable is already set (by this or by the user, who
// may set hugetlb=0 to keep small pages), where the kernel has transparent huge pages switched off, or where
// the new start fails, and under valgrind.
void StartWithLargeHeapPages(char** argv);
