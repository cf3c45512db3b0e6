#pragma once
// The .xlsx (and .xlsm) reader: libzip for the package, expat for the parts, straight into the model.

#include "platform/workbook/Workbook.h"

#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// Caps against hostile packages (a zip bomb, a sheet of billions of empty cells).
struct XlsxLimits {
    std::uint64_t maxPackageBytes = 1ull << 30;  // the file itself
    std::uint64_t maxInflatedBytes = 4ull << 30; // all parts read, after decompression
    std::uint64_t maxCells = 40'000'000;         // over all sheets
    // What a package may expand into: the bytes of the parts read after decompression plus the memory
    // that the model and the reader's tables take (cells, rows and row slots, formula texts, sheets,
    // styles, text runs). At most this many times the package's size, but at least minExpansionBytes,
    // and never beyond maxInflatedBytes. Peak memory of a load stays near the package's size plus this.
    std::uint64_t expansionPerPackageByte = 512;
    std::uint64_t minExpansionBytes = 128ull << 20;
    // A worksheet part at least this large (inflated, as the package declares it) is read in pieces of
    // about pieceBytes on a few threads while it is inflated; a pieceBytes of 0 reads every part in one go.
    std::uint64_t piecesFromBytes = 4ull << 20;
    std::uint64_t pieceBytes = 2ull << 20;
    // Threads that parse the pieces; 0: a few, by the number of cores; kPiecesOnTheCallersThread: none,
    // the part is cut whole and then its pieces parsed in turn (for tests and fuzzing: it holds the whole
    // part, and starts no thread).
    static constexpr unsigned kPiecesOnTheCallersThread = ~0u;
    unsigned pieceReaders = 0;
    // A shared strings part at least this large (inflated) is read on a thread of its own while the sheets
    // are read; a smaller one is read after them, where a thread would cost more than it saves.
    std::uint64_t stringsThreadFromBytes = 1ull << 20;
};

std::unique_ptr<Workbook> readXlsxWorkbook(const std::string& path, const XlsxLimits& limits);
// The same from the package's bytes (the fuzz target and tests use this); `name` appears in messages.
std::unique_ptr<Workbook> readXlsxWorkbookFromBytes(std::string bytes, const std::string& name,
                                                    const XlsxLimits& limits = {});

} // namespace plat
