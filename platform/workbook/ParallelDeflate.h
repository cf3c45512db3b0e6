#pragma once
// Deflates one long text on several threads while it is still being written, into a single raw deflate
// stream (the form a zip entry holds) with its CRC-32.
//
// The text arrives in blocks. Each block is deflated on its own by a worker, primed with the last 32 kB of
// the block before it (so the compression stays close to one stream's), and ends on a byte boundary with a
// sync flush; the blocks are joined in order and closed by an empty final block, which makes one valid
// deflate stream. The CRC-32 of each block is computed by its worker and the CRCs are combined in order.
// A writer blocks when too many blocks wait for a worker, so memory stays bounded if the workers fall
// behind.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plat::xlsx {

struct DeflatedPart {
    std::string data;       // raw deflate stream (no zlib or gzip wrapper)
    std::uint32_t crc = 0;  // CRC-32 of the inflated text
    std::uint64_t size = 0; // bytes of inflated text
};

class ParallelDeflate {
public:
    // threads = 0: one per core; kCallersThread: no workers, each block is deflated as it is added (a
    // short text, where starting a thread costs more than it saves). Blocks are cut by the writer; `level`
    // as zlib's (6 is zip's default).
    static constexpr unsigned kCallersThread = ~0u;
    explicit ParallelDeflate(unsigned threads = 0, int level = 6);
    ~ParallelDeflate(); // stops the workers; blocks not finished are dropped
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Hands over the next block of text (taken; `block` is left empty). Empty blocks are ignored.
    void add(std::string&& block);
    // An empty string to write the next block into: the storage of a block already deflated when there is
    // one, so that a long text does not touch fresh memory for every block.
    std::string takeBuffer();
    // Waits for every block and returns the joined stream. Rethrows a worker's failure. Call once.
    DeflatedPart finish();

    // Size of the blocks a writer should aim for: large enough that a sync flush costs nothing, small
    // enough that every core gets work early.
    static constexpr std::size_t kBlockSize = 1u << 20;

private:
    struct Job {
        std::string input, dictionary, output;
        std::size_t inputSize = 0;
        std::uint32_t crc = 0;
        bool done = false;
    };
    void work();
    void deflateJob(Job& job, void* stream) const;

    int m_level;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_progress;
    std::deque<std::unique_ptr<Job>> m_jobs; // in text order; finished ones are drained by finish()
    std::size_t m_nextJob = 0;               // first job no worker has taken
    std::size_t m_waiting = 0;               // jobs not taken yet
    std::size_t m_maxWaiting;
    bool m_stop = false;
    std::exception_ptr m_error;
    std::vector<std::string> m_spare; // storage of deflated blocks, for takeBuffer()
    std::string m_tail;               // last 32 kB of the text so far: the next block's dictionary
    std::uint64_t m_size = 0;
    std::vector<std::thread> m_threads;
    std::shared_ptr<void> m_callersStream; // the deflate stream of kCallersThread, made on first use
};

} // namespace plat::xlsx
