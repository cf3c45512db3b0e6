#pragma once
// A reader of zip archives of our own, independent of the libzip that the save uses: it reads the central
// directory and hands out each entry's raw stored bytes, and inflates them with zlib checking the CRC.
// Only what the tests need: no zip64, no encryption.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace workbook_test {

struct ZipEntry {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::string raw; // the entry's data as stored (compressed)
};

inline std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    if (at + static_cast<std::size_t>(bytes) > b.size()) throw std::runtime_error("zip: truncated");
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Entries by name.
inline std::map<std::string, ZipEntry> readZip(const std::string& bytes) {
    std::size_t end = bytes.size() < 22 ? std::string::npos : bytes.size() - 22;
    while (end != std::string::npos && le(bytes, end, 4) != 0x06054b50)
        end = end == 0 ? std::string::npos : end - 1;
    if (end == std::string::npos) throw std::runtime_error("zip: no end of central directory");
    const std::uint32_t count = le(bytes, end + 10, 2);
    std::size_t at = le(bytes, end + 16, 4);
    std::map<std::string, ZipEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (le(bytes, at, 4) != 0x02014b50) throw std::runtime_error("zip: bad central directory");
        ZipEntry e;
        e.method = static_cast<std::uint16_t>(le(bytes, at + 10, 2));
        e.crc = le(bytes, at + 16, 4);
        const std::uint32_t packed = le(bytes, at + 20, 4);
        e.size = le(bytes, at + 24, 4);
        const std::uint32_t nameLen = le(bytes, at + 28, 2), extraLen = le(bytes, at + 30, 2),
                            commentLen = le(bytes, at + 32, 2), local = le(bytes, at + 42, 4);
        const std::string name = bytes.substr(at + 46, nameLen);
        if (le(bytes, local, 4) != 0x04034b50) throw std::runtime_error("zip: bad local header of " + name);
        const std::size_t data = local + 30 + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
        if (data + packed > bytes.size()) throw std::runtime_error("zip: truncated data of " + name);
        e.raw = bytes.substr(data, packed);
        entries[name] = std::move(e);
        at += 46 + nameLen + extraLen + commentLen;
    }
    return entries;
}

// Inflates a raw deflate stream; fails the test unless it ends exactly where the data ends.
inline std::string inflateRaw(const std::string& raw) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    const uInt left = z.avail_in;
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END) << "the deflate stream does not end";
    EXPECT_EQ(left, 0u) << "bytes after the end of the deflate stream";
    return out;
}

// The entry's text, checked against the size and CRC the directory declares.
inline std::string entryText(const ZipEntry& e) {
    std::string text = e.method == 8 ? inflateRaw(e.raw) : e.raw;
    EXPECT_EQ(text.size(), e.size);
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()), e.crc);
    return text;
}

} // namespace workbook_test
