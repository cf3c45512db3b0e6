#include "platform/workbook/ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace plat::xlsx {

namespace {

// The largest distance a deflate match reaches back.
constexpr std::size_t kWindow = 32768;

// A raw deflate stream finished on no input: one final fixed-Huffman block holding only its end code.
constexpr char kFinalBlock[] = {0x03, 0x00};

// A raw deflate stream (negative window bits: the form a zip entry holds); ended when the last owner goes.
std::shared_ptr<z_stream> newRawStream(int level) {
    auto* z = new z_stream{};
    if (deflateInit2(z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        throw std::bad_alloc();
    }
    return {z, [](z_stream* s) {
                deflateEnd(s);
                delete s;
            }};
}

} // namespace

ParallelDeflate::ParallelDeflate(unsigned threads, int level) : m_level(level) {
    if (threads == kCallersThread) {
        m_maxWaiting = 0;
        return;
    }
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    m_maxWaiting = 2 * static_cast<std::size_t>(threads) + 2;
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // No more threads can be started (a process limit): those that did deflate the blocks, and with
        // none the caller's thread does, as for a small part.
        if (m_threads.empty()) m_maxWaiting = 0;
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads)
            t.join();
        throw;
    }
}

ParallelDeflate::~ParallelDeflate() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_progress.notify_all();
    for (auto& t : m_threads)
        t.join();
}

void ParallelDeflate::add(std::string&& block) {
    if (block.empty()) return;
    auto job = std::make_unique<Job>();
    job->dictionary = std::move(m_tail);
    m_size += block.size();
    if (block.size() >= kWindow) {
        m_tail.assign(block, block.size() - kWindow, kWindow);
    } else {
        // A short block: the window reaches into the dictionary before it.
        m_tail = job->dictionary;
        m_tail += block;
        if (m_tail.size() > kWindow) m_tail.erase(0, m_tail.size() - kWindow);
    }
    job->input = std::move(block);
    block.clear();
    if (m_threads.empty()) {
        if (!m_callersStream) m_callersStream = newRawStream(m_level);
        deflateJob(*job, m_callersStream.get());
        job->done = true;
        job->input = std::string();
        m_jobs.push_back(std::move(job));
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] { return m_waiting < m_maxWaiting || m_stop || m_error; });
        if (m_error) std::rethrow_exception(m_error);
        m_jobs.push_back(std::move(job));
        ++m_waiting;
    }
    m_wake.notify_one();
}

std::string ParallelDeflate::takeBuffer() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_spare.empty()) {
            std::string b = std::move(m_spare.back());
            m_spare.pop_back();
            b.clear();
            return b;
        }
    }
    std::string b;
    b.reserve(kBlockSize + kBlockSize / 4);
    return b;
}

void ParallelDeflate::work() {
    // One stream per worker, reset for every block: its buffers are allocated once.
    std::shared_ptr<z_stream> stream;
    try {
        stream = newRawStream(m_level);
    } catch (...) {
        std::lock_guard lock(m_mutex);
        if (!m_error) m_error = std::current_exception();
        m_progress.notify_all();
        return;
    }
    z_stream& z = *stream;
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_nextJob < m_jobs.size(); });
            if (m_stop) return;
            job = m_jobs[m_nextJob++].get();
            --m_waiting;
        }
        m_progress.notify_all();
        std::exception_ptr error;
        try {
            deflateJob(*job, &z);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            job->done = true;
            if (error && !m_error) m_error = error;
            if (m_spare.size() < m_maxWaiting) m_spare.push_back(std::move(job->input));
            job->input = std::string();
        }
        m_progress.notify_all();
    }
}

void ParallelDeflate::deflateJob(Job& job, void* stream) const {
    z_stream& z = *static_cast<z_stream*>(stream);
    if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflate: cannot reset the stream");
    if (!job.dictionary.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                             static_cast<uInt>(job.dictionary.size())) != Z_OK)
        throw std::runtime_error("deflate: cannot set the dictionary");
    job.dictionary = std::string();
    job.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(job.input.data()), job.input.size()));
    if (job.input.size() > std::numeric_limits<uInt>::max())
        throw std::length_error("deflate: block too large");
    job.inputSize = job.input.size();
    // The bound covers the block; the sync flush adds a few bytes, and the loop grows the room if need be.
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(job.input.data());
    z.avail_in = static_cast<uInt>(job.input.size());
    std::size_t produced = 0;
    for (;;) {
        if (produced == job.output.size()) job.output.resize(job.output.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
        z.avail_out = static_cast<uInt>(
            std::min<std::size_t>(job.output.size() - produced, std::numeric_limits<uInt>::max()));
        const uInt room = z.avail_out;
        // The sync flush ends the block on a byte boundary, so the next block can follow it directly.
        const int rc = deflate(&z, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
        produced += room - z.avail_out;
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    job.output.resize(produced);
}

DeflatedPart ParallelDeflate::finish() {
    // Taken out under the lock: idle workers still look at the queue.
    std::deque<std::unique_ptr<Job>> jobs;
    {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] {
            return m_error ||
                   std::all_of(m_jobs.begin(), m_jobs.end(), [](const auto& j) { return j->done; });
        });
        if (m_error) std::rethrow_exception(m_error);
        jobs.swap(m_jobs);
        m_nextJob = 0;
    }
    DeflatedPart part;
    std::size_t total = sizeof kFinalBlock;
    for (const auto& j : jobs)
        total += j->output.size();
    part.data.reserve(total);
    std::uint32_t crc = 0;
    for (auto& j : jobs) {
        part.data += j->output;
        // Blocks were cut at whatever size the writer chose; each is far below 4 GB.
        crc = static_cast<std::uint32_t>(crc32_combine(crc, j->crc, static_cast<z_off_t>(j->inputSize)));
        j->output = std::string();
    }
    part.data.append(kFinalBlock, sizeof kFinalBlock);
    part.crc = crc;
    part.size = m_size;
    return part;
}

} // namespace plat::xlsx
