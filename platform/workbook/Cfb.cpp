/*
 * Reads and writes compound files. CfbReader checks the header, gathers the FAT sector numbers
 * from the header and the DIFAT chain, loads the FAT, reads the directory and keeps the entries
 * directly under the root. Streams are then served whole by readStream, or piecewise through a
 * Stream that maps stream offsets to file runs. All file access goes through fetch, reading either
 * an in-memory copy or a descriptor through pread, and every inconsistency throws CfbError.
 * buildCfb does the reverse, writing a version-3 file of top-level streams.
 */
#include "platform/workbook/Cfb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace plat {

namespace {

// Markers that take the place of a next-sector number in the FAT. chain() stops at kEndOfChain and
// throws on the other three, and buildCfb marks the sectors holding the FAT and the DIFAT with
// kFatSect and kDifSect.
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

uint16_t get16(const std::string& d, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) |
                                 (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t get32(const std::string& d, size_t at) {
    return static_cast<uint32_t>(get16(d, at)) | (static_cast<uint32_t>(get16(d, at + 2)) << 16);
}
void put16(std::string& d, size_t at, uint16_t v) {
    d[at] = static_cast<char>(v & 0xFF);
    d[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& d, size_t at, uint32_t v) {
    put16(d, at, static_cast<uint16_t>(v & 0xFFFF));
    put16(d, at + 2, static_cast<uint16_t>(v >> 16));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
        if (la >= 'A' && la <= 'Z') la += 32;
        if (lb >= 'A' && lb <= 'Z') lb += 32;
        if (la != lb) return false;
    }
    return true;
}

// Directory names are UTF-16; stream names that matter here are ASCII, the rest is kept readable.
std::string decodeName(const std::string& d, size_t at, uint16_t byteLen) {
    std::string out;
    // byteLen counts bytes including the terminating zero unit. A value outside 2..64, the size of
    // the name field, yields an empty name instead of reading past the entry.
    if (byteLen < 2 || byteLen > 64) return out;
    // Each 16-bit unit is encoded on its own as one to three UTF-8 bytes. Example: byteLen 10
    // covers units at i = 0, 2, 4 and 6 and skips the fifth, the zero.
    for (size_t i = 0; i + 2 < byteLen; i += 2) { // the count includes the terminating zero
        uint16_t c = get16(d, at + i);
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

bool CfbReader::looksLikeCfb(std::string_view data) {
    return data.size() >= 512 && std::memcmp(data.data(), kSignature, 8) == 0;
}

CfbReader::CfbReader(std::string data) : m_data(std::move(data)), m_size(m_data.size()) {
    if (!looksLikeCfb(m_data)) throw CfbError("not a compound file (bad signature or too short)");
    parse();
}

// Reads the descriptor at explicit offsets through pread, leaving its file position alone.
// fileSize comes from the caller and bounds the range checks in parse and regularRuns.
CfbReader::CfbReader(int fd, uint64_t fileSize) : m_fd(fd), m_size(fileSize) {
    if (m_size < 512 || !looksLikeCfb(fetch(0, 512)))
        throw CfbError("not a compound file (bad signature or too short)");
    parse();
}

// A short read continues where it stopped and EINTR retries. End of file or an error throws, so a
// file shorter than fileSize fails here.
void CfbReader::fetch(uint64_t at, size_t n, char* out) const {
    if (m_fd < 0) {
        std::memcpy(out, m_data.data() + at, n);
        return;
    }
    while (n > 0) {
        const ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw CfbError("compound file: the file could not be read to its end (did it change?)");
        out += got;
        at += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
}

std::string CfbReader::fetch(uint64_t at, size_t n) const {
    std::string out(n, '\0');
    fetch(at, n, out.data());
    return out;
}

// The order matters: the FAT must be complete before the directory chain is followed, and the
// directory must be read before the top-level walk and before the mini stream, which comes from
// the root entry.
void CfbReader::parse() {
    const std::string head = fetch(0, 512);
    const uint16_t major = get16(head, 26);
    const uint16_t shift = get16(head, 30);
    const uint16_t miniShift = get16(head, 32);
    if (get16(head, 28) != 0xFFFE) throw CfbError("compound file: bad byte order mark");
    // Accepts only version 3 with 512-byte sectors (shift 9) and version 4 with 4096-byte sectors
    // (shift 12).
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
        throw CfbError("compound file: unsupported version or sector size");
    if (miniShift != 6) throw CfbError("compound file: unsupported mini sector size");
    m_sectorSize = 1u << shift;
    if (m_size < m_sectorSize) throw CfbError("compound file: truncated header");
    // The header occupies the first sector, sector s starts at (s + 1) * sectorSize, and a partial
    // last sector still counts. Example: 2049 bytes with 512-byte sectors gives (2049 - 512 + 511)
    // / 512 = 4.
    m_sectorCount = (m_size - m_sectorSize + m_sectorSize - 1) / m_sectorSize;
    m_miniCutoff = get32(head, 56);
    // readStream and openStream choose the mini stream for sizes below this cut-off, so any other
    // value is refused.
    if (m_miniCutoff != 4096) throw CfbError("compound file: unsupported mini stream cut-off");

    const uint32_t fatCount = get32(head, 44);
    const uint32_t firstDir = get32(head, 48);
    const uint32_t firstMiniFat = get32(head, 60);
    const uint32_t miniFatCount = get32(head, 64);
    uint32_t difatSector = get32(head, 68);
    const uint32_t difatCount = get32(head, 72);
    // FAT sectors are sectors of the file, so more of them than the file holds means a broken
    // header. The check also bounds the reserve below.
    if (fatCount > m_sectorCount) throw CfbError("compound file: allocation table larger than the file");

    // Collect the FAT sector numbers: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    fatSectors.reserve(fatCount);
    for (uint32_t i = 0; i < 109 && fatSectors.size() < fatCount; ++i)
        fatSectors.push_back(get32(head, 76 + 4 * i));
    // A DIFAT sector holds sectorSize / 4 - 1 FAT sector numbers, plus the next DIFAT sector in
    // its last slot: 127 numbers with 512-byte sectors.
    const uint32_t perDifat = m_sectorSize / 4 - 1;
    std::vector<bool> seenDifat;
    std::string sector;
    // The DIFAT is walked only while FAT sector numbers are still missing. difatCount caps the
    // walk, and seenDifat, allocated on first use, rejects a sector seen twice.
    for (uint32_t n = 0; fatSectors.size() < fatCount; ++n) {
        if (n >= difatCount || difatSector >= m_sectorCount)
            throw CfbError("compound file: broken DIFAT chain");
        if (seenDifat.empty()) seenDifat.assign(m_sectorCount, false);
        if (seenDifat[difatSector]) throw CfbError("compound file: loop in the DIFAT chain");
        seenDifat[difatSector] = true;
        const uint64_t base = (static_cast<uint64_t>(difatSector) + 1) * m_sectorSize;
        if (base + m_sectorSize > m_size) throw CfbError("compound file: truncated DIFAT sector");
        sector = fetch(base, m_sectorSize);
        for (uint32_t i = 0; i < perDifat && fatSectors.size() < fatCount; ++i)
            fatSectors.push_back(get32(sector, 4 * i));
        difatSector = get32(sector, 4 * perDifat);
    }

    const uint32_t perSector = m_sectorSize / 4;
    m_fat.reserve(static_cast<size_t>(fatCount) * perSector);
    for (uint32_t s : fatSectors) {
        if (s >= m_sectorCount) throw CfbError("compound file: allocation table sector out of range");
        const uint64_t base = (static_cast<uint64_t>(s) + 1) * m_sectorSize;
        if (base + m_sectorSize > m_size) throw CfbError("compound file: truncated allocation table");
        sector = fetch(base, m_sectorSize);
        for (uint32_t i = 0; i < perSector; ++i)
            m_fat.push_back(get32(sector, 4 * i));
    }

    // Directory.
    const std::string dir = readRegular(firstDir, UINT64_MAX);
    const size_t entryCount = dir.size() / 128;
    m_entries.resize(entryCount);
    for (size_t i = 0; i < entryCount; ++i) {
        const size_t at = i * 128;
        Entry& e = m_entries[i];
        e.type = static_cast<uint8_t>(dir[at + 66]);
        e.name = decodeName(dir, at, get16(dir, at + 64));
        e.left = get32(dir, at + 68);
        e.right = get32(dir, at + 72);
        e.child = get32(dir, at + 76);
        e.start = get32(dir, at + 116);
        e.size = get32(dir, at + 120);
        if (major == 4) e.size |= static_cast<uint64_t>(get32(dir, at + 124)) << 32;
    }
    // Entry 0 must be the root storage (type 5); its child, start and size are used below.
    if (m_entries.empty() || m_entries[0].type != 5) throw CfbError("compound file: no root entry");

    // Top-level entries: the root's child and everything reachable through sibling links.
    std::vector<bool> seen(entryCount, false);
    std::vector<uint32_t> stack;
    // Walks depth-first over the left and right links from the root's child. Child links of nested
    // storages are not followed, so only entries directly under the root are kept. The root, id 0,
    // may not appear as a sibling, and seen makes any revisited entry an error.
    if (m_entries[0].child != kNoStream) stack.push_back(m_entries[0].child);
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        if (id >= entryCount || id == 0) throw CfbError("compound file: bad directory link");
        if (seen[id]) throw CfbError("compound file: loop in the directory tree");
        seen[id] = true;
        m_topLevel.push_back(id);
        if (m_entries[id].left != kNoStream) stack.push_back(m_entries[id].left);
        if (m_entries[id].right != kNoStream) stack.push_back(m_entries[id].right);
    }

    // Mini stream and its allocation table, needed only when some stream is small.
    bool needMini = false;
    // A stream (type 2) of 1 to 4095 bytes lives in the mini stream; an empty stream has no
    // sectors.
    for (uint32_t id : m_topLevel)
        if (m_entries[id].type == 2 && m_entries[id].size < m_miniCutoff && m_entries[id].size > 0)
            needMini = true;
    if (needMini) {
        const Entry& root = m_entries[0];
        // The mini stream is the root entry's regular chain of root.size bytes. The mini FAT is
        // read as miniFatCount whole sectors of 32-bit next-sector numbers.
        m_miniStream = readRegular(root.start, root.size);
        const std::string mf = readRegular(firstMiniFat, static_cast<uint64_t>(miniFatCount) * m_sectorSize);
        m_miniFat.resize(mf.size() / 4);
        for (size_t i = 0; i < m_miniFat.size(); ++i)
            m_miniFat[i] = get32(mf, 4 * i);
    }
}

// Collects at most limit sectors by following table from start. An index outside the table, a
// sector visited twice, or a step onto a free, FAT or DIFAT marker throws. The step after the last
// collected sector is checked too, so even at the limit that sector's entry must not be one of
// those markers.
std::vector<uint32_t> CfbReader::chain(const std::vector<uint32_t>& table, uint32_t start,
                                       uint64_t limit) const {
    std::vector<uint32_t> out;
    // An end-of-chain start, which buildCfb writes for the absent mini FAT, or a zero limit yields
    // no sectors.
    if (start == kEndOfChain || limit == 0) return out;
    std::vector<bool> seen(table.size(), false);
    uint32_t cur = start;
    while (cur != kEndOfChain && out.size() < limit) {
        if (cur >= table.size()) throw CfbError("compound file: sector chain points outside the file");
        if (seen[cur]) throw CfbError("compound file: loop in a sector chain");
        seen[cur] = true;
        out.push_back(cur);
        cur = table[cur];
        if (cur == kFreeSect || cur == kFatSect || cur == kDifSect)
            throw CfbError("compound file: sector chain runs into a free or reserved sector");
    }
    return out;
}

// Maps a main-FAT stream to file runs, merging sectors that are adjacent in the file. Example with
// 512-byte sectors and size 1200: chain 3, 4, 7 lies at 2048, 2560 and 4096 and takes 512, 512 and
// 176 bytes. That gives the runs {0, 2048, 1024} and {1024, 4096, 176}.
std::vector<CfbReader::Stream::Run> CfbReader::regularRuns(uint32_t start, uint64_t size) const {
    const bool toEnd = size == UINT64_MAX;
    if (!toEnd && size > m_size) throw CfbError("compound file: stream larger than the file");
    const uint64_t need = toEnd ? m_sectorCount : (size + m_sectorSize - 1) / m_sectorSize;
    const auto sectors = chain(m_fat, start, need);
    // With toEnd the chain may end anywhere; with a declared size, a shorter chain is an error.
    if (!toEnd && sectors.size() < need)
        throw CfbError("compound file: stream shorter than its declared size");
    std::vector<Stream::Run> runs;
    uint64_t remaining = toEnd ? UINT64_MAX : size;
    uint64_t streamPos = 0;
    for (uint32_t s : sectors) {
        if (s >= m_sectorCount) throw CfbError("compound file: sector number past the end of the file");
        const uint64_t base = (static_cast<uint64_t>(s) + 1) * m_sectorSize;
        const uint64_t take = std::min<uint64_t>(remaining, m_sectorSize);
        // Only the used part of the last sector must lie inside the file, so a file that ends
        // mid-sector still reads.
        if (base + take > m_size) throw CfbError("compound file: truncated stream");
        if (!runs.empty() && runs.back().filePos + runs.back().length == base)
            runs.back().length += take;
        else
            runs.push_back({streamPos, base, take});
        streamPos += take;
        remaining -= take;
    }
    return runs;
}

std::string CfbReader::readRegular(uint32_t start, uint64_t size) const {
    const auto runs = regularRuns(start, size);
    uint64_t total = 0;
    for (const auto& r : runs)
        total += r.length;
    std::string out(static_cast<size_t>(total), '\0');
    for (const auto& r : runs)
        fetch(r.filePos, static_cast<size_t>(r.length), out.data() + r.streamPos);
    return out;
}

// Mini sectors are 64 bytes, and mini sector s starts at s * 64 in the in-memory mini stream.
// Example: size 100 needs two mini sectors, taking 64 and 36 bytes.
std::string CfbReader::readMini(uint32_t start, uint64_t size) const {
    constexpr uint32_t mini = 64;
    const uint64_t need = (size + mini - 1) / mini;
    const auto sectors = chain(m_miniFat, start, need);
    if (sectors.size() < need) throw CfbError("compound file: small stream shorter than its declared size");
    std::string out;
    out.reserve(size);
    uint64_t remaining = size;
    for (uint32_t s : sectors) {
        const size_t base = static_cast<size_t>(s) * mini;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, mini));
        if (base + take > m_miniStream.size())
            throw CfbError("compound file: small stream past the mini stream");
        out.append(m_miniStream, base, take);
        remaining -= take;
    }
    return out;
}

// Matches only streams among the top-level entries, ignoring ASCII case; the first match in walk
// order wins.
const CfbReader::Entry* CfbReader::findTopLevel(std::string_view name) const {
    for (uint32_t id : m_topLevel)
        if (m_entries[id].type == 2 && equalsNoCase(m_entries[id].name, name)) return &m_entries[id];
    return nullptr;
}

std::vector<std::string> CfbReader::streamNames() const {
    std::vector<std::string> out;
    for (uint32_t id : m_topLevel)
        if (m_entries[id].type == 2) out.push_back(m_entries[id].name);
    return out;
}

bool CfbReader::hasStream(std::string_view name) const {
    return findTopLevel(name) != nullptr;
}

std::string CfbReader::readStream(std::string_view name) const {
    const Entry* e = findTopLevel(name);
    if (!e) throw CfbError("compound file: no stream named " + std::string(name));
    if (e->size == 0) return {};
    if (e->size < m_miniCutoff) return readMini(e->start, e->size);
    return readRegular(e->start, e->size);
}

// Empty and small streams are copied into the Stream at once. Large ones keep only their runs and
// read through this reader's fetch on demand, so the CfbReader must outlive the returned Stream.
CfbReader::Stream CfbReader::openStream(std::string_view name) const {
    const Entry* e = findTopLevel(name);
    if (!e) throw CfbError("compound file: no stream named " + std::string(name));
    Stream s;
    s.m_cfb = this;
    if (e->size == 0) {
        s.m_inMemory = true;
    } else if (e->size < m_miniCutoff) {
        s.m_bytes = readMini(e->start, e->size);
        s.m_inMemory = true;
    } else {
        s.m_runs = regularRuns(e->start, e->size);
    }
    s.m_size = e->size;
    return s;
}

void CfbReader::Stream::read(uint64_t pos, size_t n, char* out) const {
    if (m_inMemory) {
        std::memcpy(out, m_bytes.data() + pos, n);
        return;
    }
    // The run holding pos: the last one starting at or before it.
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                               [](uint64_t p, const Run& r) { return p < r.streamPos; });
    // The runs cover the stream from position 0 without gaps. So for a pos inside the stream,
    // upper_bound is past begin and the step back reaches the run that holds pos. A read that
    // crosses a run boundary continues at offset 0 of the next run.
    --it;
    while (n > 0) {
        const uint64_t offset = pos - it->streamPos;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, it->length - offset));
        m_cfb->fetch(it->filePos + offset, take, out);
        out += take;
        pos += take;
        n -= take;
        ++it;
    }
}

// Plans the layout as sector numbers first (streams, then directory, FAT and DIFAT) and fills the
// FAT from that plan. Only then does it write the bytes, with 512-byte sectors and every stream
// directly under the root.
std::string buildCfb(const std::vector<std::pair<std::string, std::string>>& streamsIn) {
    constexpr uint32_t ss = 512;
    constexpr uint32_t perFat = ss / 4;
    auto streams = streamsIn;
    for (auto& [name, data] : streams) {
        if (name.empty() || name.size() > 31)
            throw CfbError("compound file: stream name length out of range");
        // Padding to 4096 bytes, the cut-off, keeps every stream in the main FAT, so no mini
        // stream is written. The directory then declares the padded size.
        if (data.size() < 4096) data.resize(4096, '\0');
    }

    // Sector plan: stream sectors, then directory, then FAT, then DIFAT.
    std::vector<uint32_t> streamStart, streamSectors;
    uint32_t next = 0;
    for (auto& s : streams) {
        const uint64_t n = (s.second.size() + ss - 1) / ss;
        // Checked before adding, so the check itself cannot wrap; the running count stays within
        // 0x7FFFFFF0.
        if (n > 0x7FFFFFF0ull - next) throw CfbError("compound file: stream too large");
        streamStart.push_back(next);
        streamSectors.push_back(static_cast<uint32_t>(n));
        next += static_cast<uint32_t>(n);
    }
    const uint32_t entryCount = static_cast<uint32_t>(streams.size()) + 1;
    // Four 128-byte entries fit in a sector and the root takes one: three streams need one
    // directory sector, four streams need two.
    const uint32_t dirSectors = (entryCount + 3) / 4;
    const uint32_t dirStart = next;
    next += dirSectors;
    uint32_t fatSectors = 1, difatSectors = 0;
    // The FAT needs an entry for every sector, its own and the DIFAT's included, so its size grows
    // until it covers them all. Example: 11 stream and directory sectors give 12 in all with one
    // FAT sector, whose 128 entries suffice.
    for (;;) {
        // The header lists 109 FAT sectors and each DIFAT sector lists 127 more, so 110 FAT
        // sectors need (1 + 126) / 127 = 1 DIFAT sector.
        difatSectors = fatSectors > 109 ? (fatSectors - 109 + perFat - 2) / (perFat - 1) : 0;
        const uint64_t total = static_cast<uint64_t>(next) + fatSectors + difatSectors;
        if (static_cast<uint64_t>(fatSectors) * perFat >= total) break;
        ++fatSectors;
    }
    const uint32_t fatStart = next;
    const uint32_t difatStart = fatStart + fatSectors;
    const uint32_t total = difatStart + difatSectors;

    std::vector<uint32_t> fat(static_cast<size_t>(fatSectors) * perFat, kFreeSect);
    for (size_t i = 0; i < streams.size(); ++i)
        for (uint32_t k = 0; k < streamSectors[i]; ++k)
            fat[streamStart[i] + k] = k + 1 < streamSectors[i] ? streamStart[i] + k + 1 : kEndOfChain;
    for (uint32_t k = 0; k < dirSectors; ++k)
        fat[dirStart + k] = k + 1 < dirSectors ? dirStart + k + 1 : kEndOfChain;
    for (uint32_t k = 0; k < fatSectors; ++k)
        fat[fatStart + k] = kFatSect;
    for (uint32_t k = 0; k < difatSectors; ++k)
        fat[difatStart + k] = kDifSect;

    // One header sector plus all planned sectors, zero-filled, so untouched bytes need no writes.
    std::string out(static_cast<size_t>(total + 1) * ss, '\0');
    std::memcpy(out.data(), kSignature, 8);
    put16(out, 24, 0x003E);
    put16(out, 26, 3);
    put16(out, 28, 0xFFFE);
    put16(out, 30, 9);
    put16(out, 32, 6);
    put32(out, 44, fatSectors);
    put32(out, 48, dirStart);
    put32(out, 56, 4096);
    put32(out, 60, kEndOfChain);
    put32(out, 64, 0);
    put32(out, 68, difatSectors ? difatStart : kEndOfChain);
    put32(out, 72, difatSectors);
    for (uint32_t i = 0; i < 109; ++i)
        put32(out, 76 + 4 * i, i < fatSectors ? fatStart + i : kFreeSect);
    auto sectorAt = [&](uint32_t s) { return (static_cast<size_t>(s) + 1) * ss; };
    for (size_t i = 0; i < streams.size(); ++i)
        std::memcpy(out.data() + sectorAt(streamStart[i]), streams[i].second.data(),
                    streams[i].second.size());

    // Directory: the root, then the streams as a balanced tree ordered by (length, upper-case name).
    std::vector<uint32_t> order(streams.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto upper = [](std::string s) {
        for (auto& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const auto& na = streams[a].first;
        const auto& nb = streams[b].first;
        if (na.size() != nb.size()) return na.size() < nb.size();
        return upper(na) < upper(nb);
    });
    std::vector<uint32_t> left(streams.size(), kNoStream), right(streams.size(), kNoStream);
    // The middle element of each sorted range becomes the subtree root, with its two halves as
    // children, which keeps the tree balanced. The returned directory index is the stream index
    // plus one, because entry 0 is the root.
    auto build = [&](auto&& self, int lo, int hi) -> uint32_t {
        if (lo > hi) return kNoStream;
        const int mid = (lo + hi) / 2;
        const uint32_t id = order[mid];
        left[id] = self(self, lo, mid - 1);
        right[id] = self(self, mid + 1, hi);
        return id + 1;
    };
    const uint32_t rootChild = build(build, 0, static_cast<int>(order.size()) - 1);
    // Each byte of the name becomes one 16-bit unit, and the length counts the terminating zero:
    // 12 bytes for a five-letter name. The 31-character limit keeps this within the 64-byte field.
    auto writeEntry = [&](uint32_t index, const std::string& name, uint8_t type, uint32_t l, uint32_t r,
                          uint32_t child, uint32_t start, uint32_t size) {
        const size_t at = sectorAt(dirStart) + static_cast<size_t>(index) * 128;
        for (size_t i = 0; i < name.size(); ++i)
            put16(out, at + 2 * i, static_cast<unsigned char>(name[i]));
        put16(out, at + 64, static_cast<uint16_t>((name.size() + 1) * 2));
        out[at + 66] = static_cast<char>(type);
        out[at + 67] = 1; // black
        put32(out, at + 68, l);
        put32(out, at + 72, r);
        put32(out, at + 76, child);
        put32(out, at + 116, start);
        put32(out, at + 120, size);
    };
    writeEntry(0, "Root Entry", 5, kNoStream, kNoStream, rootChild, kEndOfChain, 0);
    // The sibling links hold directory indexes already (build() returns them).
    for (uint32_t i = 0; i < streams.size(); ++i)
        writeEntry(i + 1, streams[i].first, 2, left[i], right[i], kNoStream, streamStart[i],
                   static_cast<uint32_t>(streams[i].second.size()));
    // Unused entries of the last directory sector get kNoStream links, so none of them appears to
    // point at entry 0.
    for (uint32_t i = entryCount; i < dirSectors * 4; ++i) {
        const size_t at = sectorAt(dirStart) + static_cast<size_t>(i) * 128;
        put32(out, at + 68, kNoStream);
        put32(out, at + 72, kNoStream);
        put32(out, at + 76, kNoStream);
    }

    for (uint32_t k = 0; k < fatSectors; ++k)
        for (uint32_t i = 0; i < perFat; ++i)
            put32(out, sectorAt(fatStart + k) + 4 * i, fat[k * perFat + i]);
    // DIFAT sectors continue the FAT sector list where the header's 109 slots stop. They fill
    // unused slots with kFreeSect and end with the next DIFAT sector or the end marker.
    uint32_t fatIndex = 109;
    for (uint32_t k = 0; k < difatSectors; ++k) {
        const size_t base = sectorAt(difatStart + k);
        for (uint32_t i = 0; i < perFat - 1; ++i, ++fatIndex)
            put32(out, base + 4 * i, fatIndex < fatSectors ? fatStart + fatIndex : kFreeSect);
        put32(out, base + 4 * (perFat - 1), k + 1 < difatSectors ? difatStart + k + 1 : kEndOfChain);
    }
    return out;
}

} // namespace plat
