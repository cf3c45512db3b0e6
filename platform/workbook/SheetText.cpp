// Inflating a worksheet's source text for a save, on a thread of its own (see SheetText.h).

#include "platform/workbook/SheetText.h"

#include "platform/workbook/ParallelDeflate.h"

#include <sys/mman.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <system_error>

namespace plat::xlsx {

namespace {

// Storage for a long text that is written once: in large pages where the system offers them, so that
// filling it costs a few page faults rather than one per 4 kB.
std::unique_ptr<char, FreeDelete> allocateText(std::size_t size) {
    constexpr std::size_t kLargePage = 2u << 20;
    // A short text in ordinary memory: a large page would be cleared whole for a few bytes of it.
    if (size < 2 * kLargePage) {
        char* p = static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
        if (!p) throw std::bad_alloc();
        return std::unique_ptr<char, FreeDelete>(p);
    }
    const std::size_t rounded = std::max<std::size_t>(1, (size + kLargePage - 1) / kLargePage) * kLargePage;
    char* p = static_cast<char*>(std::aligned_alloc(kLargePage, rounded));
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return std::unique_ptr<char, FreeDelete>(p);
}

std::string readCompressed(const xlsx::ZipReader& in, std::int64_t index, zip_uint64_t size) {
    zip_file_t* f = zip_fopen_index(in.handle(), static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
    if (!f) throw WorkbookError("Cannot save: cannot open the source worksheet");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    std::string raw;
    raw.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < raw.size()) {
        const zip_int64_t n = zip_fread(f, raw.data() + got, raw.size() - got);
        if (n <= 0) throw WorkbookError("Cannot save: cannot read the source worksheet");
        got += static_cast<std::size_t>(n);
    }
    return raw;
}

} // namespace

SheetText::SheetText(const xlsx::ZipReader& in, const std::string& part) {
    const auto index = in.find(part);
    if (index < 0) throw WorkbookError("Cannot save: the source worksheet " + part + " is missing");
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr auto kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    const bool plain = zip_stat_index(in.handle(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
                       (st.valid & kNeeded) == kNeeded &&
                       (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE) &&
                       (st.comp_method == ZIP_CM_DEFLATE || st.comp_method == ZIP_CM_STORE) &&
                       st.size < SIZE_MAX / 2;
    if (!plain) {
        // Any other method: libzip inflates it whole, before the rewrite starts.
        m_whole = in.read(part);
        m_data = m_whole.data();
        m_size = m_whole.size();
        m_ready = m_size;
        m_finished = true;
        return;
    }
    m_size = static_cast<std::size_t>(st.size);
    m_crc = st.crc;
    m_raw = readCompressed(in, index, st.comp_size);
    if (st.comp_method == ZIP_CM_STORE) {
        if (m_raw.size() != m_size ||
            crc32_z(0, reinterpret_cast<const Bytef*>(m_raw.data()), m_size) != m_crc)
            throw WorkbookError("Cannot save: the source worksheet " + part + " is damaged");
        m_data = m_raw.data();
        m_ready = m_size;
        m_finished = true;
        return;
    }
    m_buffer = allocateText(m_size);
    m_data = m_buffer.get();
    // A short sheet is inflated at once: a thread would cost more than it saves. So is a long one
    // where no thread can be started (a process limit).
    if (m_size >= xlsx::ParallelDeflate::kBlockSize) {
        try {
            m_thread = std::thread([this] { inflateAll(); });
            return;
        } catch (const std::system_error&) {
        }
    }
    inflateAll();
}

SheetText::~SheetText() {
    m_cancel = true;
    if (m_thread.joinable()) m_thread.join();
}

std::size_t SheetText::waitFor(std::size_t end) {
    end = std::min(end, m_size);
    std::size_t ready = m_ready.load(std::memory_order_acquire);
    if (ready >= end) return ready;
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ready.load(std::memory_order_acquire) >= end || m_finished; });
    if (m_failed) throw WorkbookError("Cannot save: the source worksheet is damaged");
    return m_ready.load(std::memory_order_acquire);
}

void SheetText::check() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_finished; });
    if (m_failed) throw WorkbookError("Cannot save: the source worksheet is damaged");
}

void SheetText::publish(std::size_t ready, bool finished, bool failed) {
    {
        std::lock_guard lock(m_mutex);
        m_ready.store(ready, std::memory_order_release);
        m_finished = finished;
        m_failed = failed;
    }
    m_changed.notify_all();
}

void SheetText::inflateAll() {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return publish(0, true, true);
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    auto* in = reinterpret_cast<Bytef*>(m_raw.data());
    std::size_t inLeft = m_raw.size();
    std::size_t out = 0;
    std::uint32_t crc = 0;
    char spare; // room to find out whether the entry holds more than it declares
    for (;;) {
        if (m_cancel) return publish(out, true, true);
        const std::size_t step = std::min<std::size_t>(m_size - out, kStep);
        z.next_out = reinterpret_cast<Bytef*>(step ? m_data + out : &spare);
        z.avail_out = static_cast<uInt>(step ? step : 1);
        const auto feed = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
        z.next_in = in;
        z.avail_in = feed;
        const int rc = inflate(&z, Z_NO_FLUSH);
        in += feed - z.avail_in;
        inLeft -= feed - z.avail_in;
        if (!step) {
            // Every declared byte is there: the stream must end here.
            const bool ended = rc == Z_STREAM_END && z.avail_out == 1;
            return publish(out, true, !ended || crc != m_crc);
        }
        const std::size_t produced = step - z.avail_out;
        crc =
            static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(m_data + out), produced));
        out += produced;
        if (rc == Z_STREAM_END) return publish(out, true, out != m_size || crc != m_crc);
        if (rc != Z_OK || (produced == 0 && inLeft == 0)) return publish(out, true, true);
        publish(out, false, false);
    }
}

} // namespace plat::xlsx
