#pragma once
// The source text of one worksheet of an .xlsx package, for a save that rewrites it: a deflated entry is
// inflated on a thread of its own while the rewrite reads what is ready, so that reading the source and
// writing the new text overlap.
//
// Only the bytes that waitFor() reported ready may be read from text(). The inflated text is checked
// against the entry's declared size and CRC-32; a damaged or missing entry is a WorkbookError, from the
// constructor, waitFor() or check(). A short entry, a stored one, one in any other method (inflated by
// libzip) or one where no thread can be started is inflated whole before the constructor returns.
// Destroying the object stops the thread.

#include "platform/workbook/XlsxPackage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace plat::xlsx {

struct FreeDelete {
    void operator()(char* p) const { std::free(p); }
};

class SheetText {
public:
    SheetText(const xlsx::ZipReader& in, const std::string& part);
    ~SheetText();

    SheetText(const SheetText&) = delete;
    SheetText& operator=(const SheetText&) = delete;

    // The whole text; only what waitFor() reported ready may be read.
    std::string_view text() const { return {m_data, m_size}; }

    // Waits until the first `end` bytes (or all of them) are ready; returns how many are.
    std::size_t waitFor(std::size_t end);

    // Waits for the end of the text, which is checked against its declared size and CRC.
    void check();

private:
    void publish(std::size_t ready, bool finished, bool failed);
    void inflateAll();

    static constexpr std::size_t kStep = 256u << 10;
    std::string m_raw;   // the entry's compressed bytes
    std::string m_whole; // the text, when libzip inflated it
    std::unique_ptr<char, FreeDelete> m_buffer;
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::uint32_t m_crc = 0;
    std::atomic<std::size_t> m_ready{0};
    std::atomic<bool> m_cancel{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_finished = false, m_failed = false;
    std::thread m_thread;
};

} // namespace plat::xlsx
