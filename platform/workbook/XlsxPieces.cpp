// A worksheet part of at least XlsxLimits::piecesFromBytes is read in pieces on a few threads while it is
// inflated, and the pieces are joined into the sheet in order (XlsxReader::readSheet). The result is the
// model and the messages of a reading of the part in one go: whatever the pieces cannot give exactly so (an
// error, a limit, a piece that needs what came before it) makes the part be read again in one go, after
// every charge of the pieces against the package's budgets has been taken back.

#include "platform/workbook/XlsxReaderInternal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

namespace {

// Whether a part's start says UTF-8 (by a declaration, or by having none and no UTF-16 mark): pieces after
// the first are parsed without the declaration, as UTF-8.
bool plainUtf8(std::string_view head) {
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    if (head.size() < 2 || head[0] != '<' || head[1] == 0) return false;
    if (head.substr(0, 5) != "<?xml") return true;
    const auto end = head.find("?>");
    if (end == std::string_view::npos) return false;
    const std::string_view decl = head.substr(0, end);
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return true;
    const auto quote = decl.find_first_of("\"'", at);
    if (quote == std::string_view::npos) return false;
    const auto close = decl.find(decl[quote], quote + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view value = decl.substr(quote + 1, close - quote - 1);
    if (value.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != "utf-8"[i]) return false;
    return true;
}

// The start tag of a part's root element (with its namespace declarations) from the part's start, and its
// qualified name; nothing when the start does not hold it whole.
std::optional<std::pair<std::string, std::string>> rootStartTag(std::string_view head) {
    std::size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (;;) {
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
            ++i;
        if (head.substr(i, 2) == "<?" || head.substr(i, 4) == "<!--") {
            const bool pi = head[i + 1] == '?';
            const auto end = head.find(pi ? "?>" : "-->", i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + (pi ? 2 : 3);
            continue;
        }
        break;
    }
    if (i >= head.size() || head[i] != '<' || head.substr(i, 2) == "<!") return std::nullopt;
    char quote = 0;
    for (std::size_t j = i + 1; j < head.size(); ++j) {
        const char c = head[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            if (head[j - 1] == '/') return std::nullopt;
            const std::string_view tag = head.substr(i, j + 1 - i);
            const auto nameEnd = tag.find_first_of(" \t\r\n/>", 1);
            return std::make_pair(std::string(tag), std::string(tag.substr(1, nameEnd - 1)));
        }
    }
    return std::nullopt;
}

} // namespace

// A large worksheet is cut after "</row>" into pieces of about XlsxLimits::pieceBytes while it is being
// inflated, and each piece is parsed by an expat parser of its own on one of a few threads. A later piece
// is parsed inside the part's own root start tag (its namespaces with it) and a sheetData start tag and,
// unless it is the last, closed with their end tags: both parses of a cut
// succeed only where the reading of the whole part stands between two rows of sheetData, so every piece is
// checked in the context the whole part gives it. The pieces are joined in order. On anything else (an
// error, a limit, a piece that needs what came before it) the charges are taken back and the part is read
// again in one go, which gives the model and the messages of a reading in one go.
class XlsxReader::Pieces {
public:
    Pieces(const SheetContext& context, const std::string& part, Sheet& sheet, bool date1904)
        : m_c(context), m_part(part), m_sheet(sheet), m_date1904(date1904),
          m_pieceBytes(std::max<std::uint64_t>(context.limits->pieceBytes, 1)),
          m_queueCap(context.limits->pieceReaders == XlsxLimits::kPiecesOnTheCallersThread
                         ? std::numeric_limits<std::uint64_t>::max()
                         : std::max<std::uint64_t>(8 * m_pieceBytes, 1u << 20)) {}

    void run() {
        m_pieces.push_back(std::make_unique<Piece>());
        if (m_c.limits->pieceReaders == XlsxLimits::kPiecesOnTheCallersThread) {
            // Nothing waits: the whole part is cut before the first piece is parsed.
            produce();
            work();
            if (m_error) std::rethrow_exception(m_error);
            return;
        }
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned readers = m_c.limits->pieceReaders > 0
                                     ? m_c.limits->pieceReaders
                                     : std::clamp(cores > 1 ? cores - 1 : 1u, 2u, 4u);
        std::vector<std::thread> threads;
        // A thread that cannot be started (a process limit) leaves its work to this one.
        auto start = [&](void (Pieces::*job)()) {
            try {
                threads.emplace_back(job, this);
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        };
        try {
            const bool producing = start(&Pieces::produce);
            if (!producing) {
                // Nothing would take the pieces while this thread cuts them: no cap on what waits.
                m_queueCap = std::numeric_limits<std::uint64_t>::max();
                produce();
            }
            unsigned working = 0;
            for (unsigned i = 0; producing && i < readers; ++i)
                working += start(&Pieces::work) ? 1 : 0;
            if (working == 0) work();
        } catch (...) {
            fail(std::current_exception());
        }
        for (auto& t : threads)
            t.join();
        if (m_error) std::rethrow_exception(m_error);
    }

    // Throws NeedsWholePart, or a limit's WorkbookError, before it changes anything.
    SheetResult join(Workbook& scratch) {
        std::int64_t last = static_cast<std::int64_t>(m_sheet.m_rows.size()) - 1;
        std::uint64_t slots = m_pieces[0]->handler->m_slotsCharged, newSlots = 0;
        for (std::size_t k = 1; k < m_pieces.size(); ++k) {
            const auto& staged = m_pieces[k]->handler->m_staged;
            if (staged.empty()) continue;
            if (static_cast<std::int64_t>(staged.front()->m_index) <= last) throw NeedsWholePart{};
            last = staged.back()->m_index;
            if (static_cast<std::uint64_t>(last) + 1 > slots) {
                newSlots += static_cast<std::uint64_t>(last) + 1 - slots;
                slots = static_cast<std::uint64_t>(last) + 1;
            }
        }
        if (newSlots) {
            m_joinCharged += newSlots * sizeof(std::unique_ptr<Row>);
            Budget{m_c.inflated, m_c.maxExpansion, m_c.name}.charge(newSlots * sizeof(std::unique_ptr<Row>));
        }

        SheetResult result;
        std::unordered_map<long, std::uint32_t> shared; // shared index -> the sheet's latest master
        for (std::size_t k = 0; k < m_pieces.size(); ++k) {
            Piece& piece = *m_pieces[k];
            SheetHandler& h = *piece.handler;
            // The piece's texts into the sheets' pool, as the reading in one go would have added them.
            const StringPool& texts = piece.texts->m_strings;
            std::vector<std::uint32_t> map(texts.size());
            bool same = true;
            for (std::uint32_t i = 0; i < texts.size(); ++i) {
                if (const auto* runs = texts.runs(i)) {
                    map[i] = scratch.m_strings.append(texts.get(i));
                    scratch.m_strings.setRuns(map[i], *runs);
                } else {
                    map[i] = scratch.m_strings.add(texts.get(i));
                }
                same = same && map[i] == i;
            }
            auto& formulas = k == 0 ? m_sheet.m_formulas : piece.own->m_formulas;
            const auto formulaBase = k == 0 ? 0 : m_sheet.m_formulas.size();
            const auto masterBase = static_cast<std::uint32_t>(k == 0 ? 0 : m_sheet.m_sharedMasters.size());
            if (!same || (formulaBase && !formulas.empty())) {
                auto fix = [&](Row& row) {
                    for (auto& cell : row.m_cells) {
                        if (cell.type == CellType::Formula)
                            cell.v.idx += formulaBase;
                        else if ((cell.type == CellType::Text || cell.type == CellType::Error) &&
                                 !(cell.flags & SheetHandler::kSharedString))
                            cell.v.idx = map[cell.v.idx];
                    }
                };
                if (k == 0) {
                    for (auto& row : m_sheet.m_rows)
                        if (row) fix(*row);
                } else {
                    for (auto& row : h.m_staged)
                        fix(*row);
                }
            }
            for (auto& f : formulas) {
                if (f.cachedType == CellType::Text || f.cachedType == CellType::Error)
                    f.cachedString = map[f.cachedString];
                if (k > 0 && f.sharedMaster != detail::Formula::kNotShared) f.sharedMaster += masterBase;
            }
            for (const auto& pending : h.m_pending) {
                auto it = shared.find(pending.sharedIndex);
                if (it != shared.end() && !m_sheet.m_sharedMasters[it->second].text.empty())
                    formulas[pending.formula].sharedMaster = it->second;
            }
            for (const auto& [index, master] : h.m_shared)
                shared[index] = master + masterBase;
            if (k > 0) {
                for (auto& f : formulas)
                    m_sheet.m_formulas.push_back(std::move(f));
                for (auto& m : piece.own->m_sharedMasters)
                    m_sheet.m_sharedMasters.push_back(std::move(m));
                m_sheet.m_merges.insert(m_sheet.m_merges.end(), piece.own->m_merges.begin(),
                                        piece.own->m_merges.end());
                if (!h.m_staged.empty()) {
                    m_sheet.m_rows.resize(h.m_staged.back()->m_index + 1);
                    for (auto& row : h.m_staged) {
                        const auto index = row->m_index;
                        m_sheet.m_rows[index] = std::move(row);
                    }
                }
            }
            result.usesSharedStrings = result.usesSharedStrings || h.usesSharedStrings;
            result.maxSharedString = std::max(result.maxSharedString, h.maxSharedString);
        }
        m_sheet.m_rows.shrink_to_fit();
        return result;
    }

    // Takes back what this reading charged against the package's budgets.
    void undo() {
        std::uint64_t charged = m_tally.load() + m_joinCharged, cells = 0;
        for (auto& piece : m_pieces) {
            if (!piece->handler) continue;
            charged += piece->handler->m_charged;
            cells += piece->handler->m_cellsCounted;
        }
        m_c.inflated->fetch_sub(charged);
        m_c.cellCount->fetch_sub(cells);
    }

private:
    struct Piece {
        std::deque<std::string> chunks;
        bool closed = false, last = false;
        std::unique_ptr<Workbook> texts; // the piece's own texts (inline strings, errors, cached results)
        std::unique_ptr<Sheet> own;      // a later piece's formulas, masters and merges
        std::unique_ptr<SheetHandler> handler;
    };

    void fail(std::exception_ptr e) {
        std::lock_guard lock(m_mutex);
        if (!m_error) m_error = e;
        m_abort = true;
        m_changed.notify_all();
    }

    // Inflates the part and cuts it into pieces (on a thread of its own).
    void produce() {
        try {
            ZipReader zip(*m_c.package, *m_c.name, m_c.inflated, m_c.maxExpansion);
            zip.tallyIn(&m_tally);
            bool first = true, cut = false;
            std::uint64_t inPiece = 0;
            zip.stream(m_part, [&](const char* data, std::size_t n) {
                std::string_view rest(data, n);
                if (first) {
                    const auto root = rootStartTag(rest);
                    cut = plainUtf8(rest) && root;
                    if (root) {
                        // sheetData in the root's namespace, under the root's prefix.
                        const auto colon = root->second.find(':');
                        const std::string prefix =
                            colon == std::string::npos ? std::string() : root->second.substr(0, colon + 1);
                        m_pieceOpen = root->first + "<" + prefix + "sheetData>";
                        m_pieceClose = "</" + prefix + "sheetData></" + root->second + ">";
                    }
                }
                first = false;
                std::unique_lock lock(m_mutex);
                while (cut && inPiece + rest.size() >= m_pieceBytes) {
                    const std::size_t from = m_pieceBytes > inPiece + 6 ? m_pieceBytes - inPiece - 6 : 0;
                    const auto at = rest.find("</row>", from);
                    if (at == std::string_view::npos) break;
                    push(rest.substr(0, at + 6));
                    m_pieces.back()->closed = true;
                    m_pieces.push_back(std::make_unique<Piece>());
                    rest.remove_prefix(at + 6);
                    inPiece = 0;
                }
                if (!rest.empty()) {
                    push(rest);
                    inPiece += rest.size();
                }
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_queued <= m_queueCap || m_abort; });
                return !m_abort;
            });
        } catch (...) {
            fail(std::current_exception());
        }
        std::lock_guard lock(m_mutex);
        m_pieces.back()->closed = true;
        m_pieces.back()->last = true;
        m_produced = true;
        m_changed.notify_all();
    }

    void push(std::string_view bytes) {
        m_pieces.back()->chunks.emplace_back(bytes);
        m_queued += bytes.size();
    }

    // Takes the next piece not yet taken and parses it, until there are no more.
    void work() {
        for (;;) {
            std::size_t k = 0;
            Piece* piece = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_abort || m_next < m_pieces.size() || m_produced; });
                if (m_abort || m_next >= m_pieces.size()) return;
                k = m_next++;
                piece = m_pieces[k].get();
            }
            try {
                parse(k, *piece);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    void parse(std::size_t k, Piece& piece) {
        piece.texts = std::make_unique<Workbook>();
        piece.texts->m_date1904 = m_date1904;
        Sheet* into = &m_sheet;
        if (k > 0) {
            piece.own = std::make_unique<Sheet>(m_sheet.m_book, m_sheet.name());
            into = piece.own.get();
        }
        piece.handler = std::make_unique<SheetHandler>(*into, *piece.texts, *m_c.cellCount, m_c.maxCells,
                                                       m_c.styleCount, *m_c.inflated, m_c.maxExpansion);
        SheetHandler& h = *piece.handler;
        h.m_colors = m_c.colors;
        h.m_packageName = m_c.name;
        h.m_piece = static_cast<int>(k);
        h.m_target = &m_sheet;
        xlsx::XmlParser parser(h, m_part);
        if (k > 0) parser.feed(m_pieceOpen.data(), m_pieceOpen.size(), false);
        std::string chunk;
        bool last = false;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_abort || !piece.chunks.empty() || piece.closed; });
                if (m_abort) return;
                if (piece.chunks.empty()) {
                    last = piece.last;
                    break;
                }
                chunk.swap(piece.chunks.front());
                piece.chunks.pop_front();
                m_queued -= chunk.size();
                m_changed.notify_all();
            }
            parser.feed(chunk.data(), chunk.size(), false);
        }
        if (last) {
            parser.feed("", 0, true);
        } else {
            if (!h.betweenRows()) throw NeedsWholePart{};
            parser.feed(m_pieceClose.data(), m_pieceClose.size(), true);
        }
        h.finish();
    }

    const SheetContext& m_c;
    const std::string& m_part;
    Sheet& m_sheet;
    const bool m_date1904;
    const std::uint64_t m_pieceBytes;
    std::uint64_t m_queueCap;
    // What a later piece is parsed inside; set from the part's start before the first cut.
    std::string m_pieceOpen, m_pieceClose;
    std::atomic<std::uint64_t> m_tally{0}; // bytes inflated by this reading
    std::uint64_t m_joinCharged = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Piece>> m_pieces; // grows under m_mutex; a Piece stays where it is
    std::size_t m_next = 0;                       // the next piece for a reader
    std::uint64_t m_queued = 0;                   // bytes inflated and not yet parsed
    bool m_produced = false, m_abort = false;
    std::exception_ptr m_error;
};

XlsxReader::SheetResult XlsxReader::readSheet(const ZipReader& zip, const std::string& part,
                                              std::unique_ptr<Sheet>& sheet, Workbook& scratch,
                                              const SheetContext& c) {
    if (c.limits->pieceBytes > 0 && zip.size(part) >= c.limits->piecesFromBytes) {
        {
            Pieces pieces(c, part, *sheet, scratch.m_date1904);
            try {
                pieces.run();
                return pieces.join(scratch);
            } catch (...) {
                pieces.undo();
            }
        }
        auto fresh = std::make_unique<Sheet>(sheet->m_book, sheet->name());
        fresh->setHidden(sheet->hidden());
        sheet = std::move(fresh);
    }
    return readSheetWhole(zip, part, *sheet, scratch, c);
}

} // namespace plat
