#pragma once
// Compound File Binary (OLE2 structured storage) container: the envelope of legacy .xls files.
// The reader works on a whole file in memory or reads an open file piece by piece, and checks every sector
// reference, chain and size, so hostile input ends in CfbError rather than a crash or an endless loop. The
// writer produces a version-3 file (512-byte sectors) holding top-level streams.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

class CfbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CfbReader {
public:
    // Parses the header, the allocation tables and the directory of a whole file in memory. Throws CfbError.
    explicit CfbReader(std::string data);
    // The same from an open file of the given size, read piece by piece as needed: the file's bytes are
    // never held whole. The descriptor must stay open while the reader and its streams are used.
    CfbReader(int fd, uint64_t fileSize);

    // Names (UTF-8) of the streams directly under the root storage.
    std::vector<std::string> streamNames() const;
    bool hasStream(std::string_view name) const;
    // Contents of a stream directly under the root; the name is compared case-insensitively (ASCII).
    // Throws CfbError when absent or when its sector chain is broken.
    std::string readStream(std::string_view name) const;

    // A stream read piece by piece. Its sector chain is checked when it is opened, as readStream checks it.
    class Stream {
    public:
        uint64_t size() const { return m_size; }
        // Copies n bytes from stream position pos (pos + n <= size()). Throws CfbError when the file can no
        // longer be read (it shrank since it was opened).
        void read(uint64_t pos, size_t n, char* out) const;

    private:
        friend class CfbReader;
        struct Run {
            uint64_t streamPos, filePos, length;
        };
        const CfbReader* m_cfb = nullptr;
        std::vector<Run> m_runs; // in stream order; adjacent sectors joined
        std::string m_bytes;     // a mini stream's contents, held whole
        bool m_inMemory = false;
        uint64_t m_size = 0;
    };
    Stream openStream(std::string_view name) const;

    static bool looksLikeCfb(std::string_view data);

private:
    struct Entry {
        std::string name;
        uint8_t type = 0;
        uint32_t left = 0, right = 0, child = 0;
        uint32_t start = 0;
        uint64_t size = 0;
    };

    void parse();
    // n bytes of the file from offset `at` (at + n <= m_size).
    void fetch(uint64_t at, size_t n, char* out) const;
    std::string fetch(uint64_t at, size_t n) const;
    std::vector<uint32_t> chain(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit) const;
    std::vector<Stream::Run> regularRuns(uint32_t start, uint64_t size) const;
    std::string readRegular(uint32_t start, uint64_t size) const;
    std::string readMini(uint32_t start, uint64_t size) const;
    const Entry* findTopLevel(std::string_view name) const;

    std::string m_data; // the whole file, when read from memory
    int m_fd = -1;      // otherwise the file, read as needed
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
    uint32_t m_miniCutoff = 4096;
    uint64_t m_sectorCount = 0;
    std::vector<uint32_t> m_fat;
    std::vector<uint32_t> m_miniFat;
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_topLevel; // directory indexes of the root's children
    std::string m_miniStream;
};

// Builds a compound file holding the given top-level streams. Streams shorter than the mini-stream
// cut-off (4096 bytes) are padded with zero bytes up to it so that every stream lives in regular sectors;
// callers pass streams whose readers tolerate trailing zeros (a BIFF Workbook stream does).
std::string buildCfb(const std::vector<std::pair<std::string, std::string>>& streams);

} // namespace plat
