#include "platform/workbook/XlsxPackage.h"

#include "platform/workbook/NumberFormat.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace plat::xlsx {

namespace {

std::string zipMessage(zip_error_t* error) {
    const char* s = zip_error_strerror(error);
    return s ? s : "unknown error";
}

} // namespace

ZipReader::ZipReader(const std::string& bytes, const std::string& name, std::atomic<std::uint64_t>* inflated,
                     std::uint64_t maxInflated)
    : m_name(name), m_inflated(inflated), m_maxInflated(maxInflated) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string message = zipMessage(&error);
        zip_error_fini(&error);
        throw WorkbookError("Cannot read " + name + ": " + message);
    }
    m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!m_zip) {
        zip_source_free(source);
        std::string message = zipMessage(&error);
        zip_error_fini(&error);
        throw WorkbookError("Not an Excel workbook (.xlsx): " + name + " (" + message + ")");
    }
    zip_error_fini(&error);
}

ZipReader::~ZipReader() {
    if (m_zip) zip_discard(m_zip);
}

std::int64_t ZipReader::find(const std::string& part) const {
    std::string name = part;
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    return zip_name_locate(m_zip, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
}

std::uint64_t ZipReader::size(const std::string& part) const {
    const auto index = find(part);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(m_zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE))
        return 0;
    return st.size;
}

std::int64_t ZipReader::entryCount() const {
    return zip_get_num_entries(m_zip, 0);
}

std::string ZipReader::entryName(std::int64_t index) const {
    const char* n = zip_get_name(m_zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    return n ? n : "";
}

void ZipReader::stream(const std::string& part,
                       const std::function<bool(const char*, std::size_t)>& sink) const {
    const auto index = find(part);
    if (index < 0) throw WorkbookError("Damaged workbook " + m_name + ": part " + part + " is missing");
    zip_file_t* file = zip_fopen_index(m_zip, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        throw WorkbookError("Damaged workbook " + m_name + ": cannot open " + part + " (" +
                            zip_strerror(m_zip) + ")");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
    // A buffer no larger than the part says it is: most parts are a few KB, and a fresh 256 KiB block
    // for each would be mapped and unmapped again every time. A size that lies only changes how many
    // reads it takes.
    const auto chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(size(part) + 1, 4096, 1 << 18));
    std::unique_ptr<char[]> buffer(new char[chunk]);
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer.get(), chunk);
        if (n < 0)
            throw WorkbookError("Damaged workbook " + m_name + ": cannot read " + part + " (" +
                                zip_file_strerror(file) + ")");
        if (n == 0) break;
        if (m_tally) m_tally->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        if (m_inflated->fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) >
            m_maxInflated)
            throw WorkbookError("Workbook " + m_name + " is too large: its parts inflate beyond " +
                                std::to_string(m_maxInflated) + " bytes");
        if (!sink(buffer.get(), static_cast<std::size_t>(n))) break;
    }
}

std::string ZipReader::read(const std::string& part) const {
    std::string out;
    stream(part, [&](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
    });
    return out;
}

std::string_view localName(const char* name) {
    const char* local = name;
    const char* p = name;
    for (; *p; ++p)
        if (*p == ':') local = p + 1;
    return std::string_view(local, static_cast<std::size_t>(p - local));
}

const char* attr(const char** attrs, std::string_view name) {
    // Called for every cell: compare in place rather than measuring each name first.
    for (; *attrs; attrs += 2) {
        const char* a = attrs[0];
        for (const char* p = a; *p; ++p)
            if (*p == ':') a = p + 1;
        std::size_t i = 0;
        while (i < name.size() && a[i] == name[i])
            ++i;
        if (i == name.size() && a[i] == 0) return attrs[1];
    }
    return nullptr;
}

namespace {
constexpr std::string_view kMarkupCompatibility =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";
} // namespace

const std::string* OwnElements::uriOf(std::string_view prefix) const {
    for (auto it = m_bindings.rbegin(); it != m_bindings.rend(); ++it)
        if (it->prefix == prefix) return &it->uri;
    return nullptr;
}

void OwnElements::rebind() {
    const std::string* uri = uriOf({});
    m_defaultOwn = uri ? *uri == m_own : m_own.empty();
}

bool OwnElements::enterElement(const char* qname, std::string_view local, const char** attrs) {
    if (m_skipped > 0) {
        ++m_skipped;
        return false;
    }
    bool declared = false;
    for (const char** a = attrs; *a; a += 2) {
        const char* n = a[0];
        if (n[0] != 'x' || std::strncmp(n, "xmlns", 5) != 0 || (n[5] != 0 && n[5] != ':')) continue;
        m_bindings.push_back({n[5] ? std::string(n + 6) : std::string(), a[1], m_depth});
        declared = true;
    }
    const auto prefixEnd = static_cast<std::size_t>(local.data() - qname);
    const std::string_view prefix(qname, prefixEnd > 0 ? prefixEnd - 1 : 0);
    if (!m_haveRoot) {
        m_haveRoot = true;
        const std::string* uri = uriOf(prefix);
        m_own = uri ? *uri : std::string();
        declared = true;
    }
    if (declared) rebind();
    Kind kind = Own;
    if (!prefix.empty() || !m_defaultOwn) {
        const std::string* uri = uriOf(prefix);
        if (uri && *uri != m_own)
            kind = *uri == kMarkupCompatibility && (local == "AlternateContent" || local == "Fallback")
                       ? Wrapper
                       : Skipped;
    }
    if (kind == Skipped) {
        m_skipped = 1;
        while (!m_bindings.empty() && m_bindings.back().depth == m_depth)
            m_bindings.pop_back();
        if (declared) rebind();
        return false;
    }
    if (kind == Wrapper) m_wrappers.push_back(m_depth);
    ++m_depth;
    return kind == Own;
}

bool OwnElements::leaveElement() {
    if (m_skipped > 0) {
        --m_skipped;
        return false;
    }
    if (m_depth == 0) return false;
    --m_depth;
    const bool wrapper = !m_wrappers.empty() && m_wrappers.back() == m_depth;
    if (wrapper) m_wrappers.pop_back();
    bool unbound = false;
    while (!m_bindings.empty() && m_bindings.back().depth == m_depth) {
        m_bindings.pop_back();
        unbound = true;
    }
    if (unbound) rebind();
    return !wrapper;
}

namespace {

struct ParseState {
    XmlHandler* handler;
    XML_Parser parser;
    OwnElements own;
    std::exception_ptr error;
    bool doctype = false;
    // Expat may still report the end of an empty element (or text) after a handler stopped it: once
    // stopped, the handler hears nothing more, as its state stands where the failure left it.
    bool stopped() const { return error || doctype; }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<ParseState*>(data);
    if (s->stopped()) return;
    const std::string_view local = localName(name);
    if (!s->own.enter(name, local, attrs)) return;
    try {
        s->handler->start(local, attrs);
    } catch (...) {
        s->error = std::current_exception();
        XML_StopParser(s->parser, XML_FALSE);
    }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto* s = static_cast<ParseState*>(data);
    if (s->stopped() || !s->own.leave()) return;
    try {
        s->handler->end(localName(name));
    } catch (...) {
        s->error = std::current_exception();
        XML_StopParser(s->parser, XML_FALSE);
    }
}

void XMLCALL onText(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<ParseState*>(data);
    if (s->stopped() || s->own.skipping()) return;
    try {
        s->handler->text(text, len);
    } catch (...) {
        s->error = std::current_exception();
        XML_StopParser(s->parser, XML_FALSE);
    }
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<ParseState*>(data);
    s->doctype = true;
    XML_StopParser(s->parser, XML_FALSE);
}

class Parser {
public:
    Parser(XmlHandler& handler, const std::string& part) : m_part(part) {
        m_parser = XML_ParserCreate(nullptr);
        if (!m_parser) throw std::bad_alloc();
        m_state.handler = &handler;
        m_state.parser = m_parser;
        XML_SetUserData(m_parser, &m_state);
        XML_SetElementHandler(m_parser, onStart, onEnd);
        XML_SetCharacterDataHandler(m_parser, onText);
        XML_SetStartDoctypeDeclHandler(m_parser, onDoctype);
    }
    ~Parser() { XML_ParserFree(m_parser); }

    bool feed(const char* data, std::size_t n, bool final) {
        if (XML_Parse(m_parser, data, static_cast<int>(n), final ? XML_TRUE : XML_FALSE) != XML_STATUS_ERROR)
            return true;
        fail();
        return false;
    }

private:
    [[noreturn]] void fail() {
        if (m_state.error) std::rethrow_exception(m_state.error);
        if (m_state.doctype) throw WorkbookError("Damaged workbook: " + m_part + " has a DOCTYPE");
        throw WorkbookError("Damaged workbook: malformed XML in " + m_part + " at line " +
                            std::to_string(XML_GetCurrentLineNumber(m_parser)) + " (" +
                            XML_ErrorString(XML_GetErrorCode(m_parser)) + ")");
    }

    XML_Parser m_parser;
    ParseState m_state;
    std::string m_part;
};

} // namespace

namespace {

// Inflates on a thread of its own while the caller parses, for large parts.
class Pipeline {
public:
    Pipeline(const ZipReader& zip, const std::string& part) {
        m_thread = std::thread([this, &zip, part] {
            try {
                zip.stream(part, [this](const char* data, std::size_t n) {
                    std::unique_lock lock(m_mutex);
                    m_space.wait(lock, [this] { return m_chunks.size() < kDepth || m_stop; });
                    if (m_stop) return false;
                    m_chunks.emplace_back(data, n);
                    m_ready.notify_one();
                    return true;
                });
            } catch (...) {
                std::lock_guard lock(m_mutex);
                m_error = std::current_exception();
            }
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_ready.notify_one();
        });
    }
    ~Pipeline() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_space.notify_one();
        }
        m_thread.join();
    }
    // The next chunk; false at the end.
    bool next(std::string& chunk) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_chunks.empty() || m_done; });
        if (m_chunks.empty()) {
            if (m_error) std::rethrow_exception(m_error);
            return false;
        }
        chunk.swap(m_chunks.front());
        m_chunks.pop_front();
        m_space.notify_one();
        return true;
    }

private:
    static constexpr std::size_t kDepth = 8;
    std::mutex m_mutex;
    std::condition_variable m_ready, m_space;
    std::deque<std::string> m_chunks;
    std::exception_ptr m_error;
    bool m_done = false, m_stop = false;
    std::thread m_thread;
};

} // namespace

void parseXml(const ZipReader& zip, const std::string& part, XmlHandler& handler) {
    Parser parser(handler, part);
    std::optional<Pipeline> pipeline;
    if (zip.size(part) >= (4u << 20)) {
        try {
            pipeline.emplace(zip, part);
        } catch (const std::system_error&) {
            // No thread can be started (a process limit): inflated on this thread as a small part is.
        }
    }
    if (pipeline) {
        std::string chunk;
        while (pipeline->next(chunk))
            parser.feed(chunk.data(), chunk.size(), false);
    } else {
        zip.stream(part, [&](const char* data, std::size_t n) {
            // Chunks are at most 256 KiB, well inside expat's int length.
            return parser.feed(data, n, false);
        });
    }
    parser.feed("", 0, true);
}

class XmlParser::Impl : public Parser {
public:
    using Parser::Parser;
};

XmlParser::XmlParser(XmlHandler& handler, const std::string& part)
    : m_impl(std::make_unique<Impl>(handler, part)) {}

XmlParser::~XmlParser() = default;

void XmlParser::feed(const char* data, std::size_t n, bool final) {
    m_impl->feed(data, n, final);
}

void parseXmlText(std::string_view xml, const std::string& part, XmlHandler& handler) {
    Parser parser(handler, part);
    constexpr std::size_t kChunk = 1 << 24;
    while (xml.size() > kChunk) {
        parser.feed(xml.data(), kChunk, false);
        xml.remove_prefix(kChunk);
    }
    parser.feed(xml.data(), xml.size(), true);
}

std::string resolveTarget(const std::string& sourcePart, std::string_view target) {
    std::string path;
    if (!target.empty() && target[0] == '/') {
        path = std::string(target.substr(1));
    } else {
        auto slash = sourcePart.find_last_of('/');
        path = (slash == std::string::npos ? std::string() : sourcePart.substr(0, slash + 1)) +
               std::string(target);
    }
    // Normalise "." and ".." segments.
    std::vector<std::string> segments;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string seg = path.substr(pos, next - pos);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        pos = next + 1;
    }
    std::string out;
    for (auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

std::string relsPartFor(const std::string& part) {
    auto slash = part.find_last_of('/');
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

void decodeEscapes(std::string& text) {
    auto pos = text.find("_x");
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '_' && i + 6 < text.size() + 0 && text[i + 1] == 'x' && text[i + 6] == '_') {
            unsigned cp = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                const char c = text[k];
                cp <<= 4;
                if (c >= '0' && c <= '9')
                    cp |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f')
                    cp |= static_cast<unsigned>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    cp |= static_cast<unsigned>(c - 'A' + 10);
                else
                    hex = false;
            }
            if (hex) {
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                i += 7;
                continue;
            }
        }
        out += text[i++];
    }
    text.swap(out);
}

bool parseCellRef(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::size_t i = 0;
    std::uint32_t c = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t letters = i;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        const char ch = static_cast<char>(ref[i] & ~0x20);
        c = c * 26 + static_cast<std::uint32_t>(ch - 'A' + 1);
        if (c > 16384) return false;
        ++i;
    }
    if (i == letters) return false;
    if (i < ref.size() && ref[i] == '$') ++i;
    const std::size_t digits = i;
    std::uint32_t r = 0;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        r = r * 10 + static_cast<std::uint32_t>(ref[i] - '0');
        if (r > 1048576) return false;
        ++i;
    }
    if (i == digits || i != ref.size() || r == 0) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

namespace {
// The Thai formats; 0-49 are the built-in codes that the .xls reader shows too.
const std::map<std::uint32_t, std::string> kThaiFormats = {
    {59, "t0"},     {60, "t0.00"},     {61, "t#,##0"},    {62, "t#,##0.00"}, {67, "t0%"},
    {68, "t0.00%"}, {69, "t# ?/?"},    {70, "t# ?\?/??"}, {71, "ว/ด/ปปปป"},  {72, "ว-ดดด-ปป"},
    {73, "ว-ดดด"},  {74, "ดดด-ปป"},    {75, "ช:นน"},      {76, "ช:นน:ทท"},   {77, "ว/ด/ปปปป ช:นน"},
    {78, "นน:ทท"},  {79, "[ช]:นน:ทท"}, {80, "นน:ทท.0"},   {81, "d/m/bb"},
};
} // namespace

std::string builtinFormat(std::uint32_t id) {
    if (id < 59) {
        const std::string_view code = builtinNumberFormatCode(static_cast<int>(id));
        return code.empty() ? "General" : std::string(code);
    }
    auto it = kThaiFormats.find(id);
    return it == kThaiFormats.end() ? "General" : it->second;
}

std::optional<std::uint32_t> builtinFormatId(std::string_view code) {
    for (int id = 0; id < 59; ++id) {
        const std::string_view builtin = builtinNumberFormatCode(id);
        if (!builtin.empty() && builtin == code) return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
}

std::string columnLetters(std::uint32_t col) {
    std::string s;
    ++col;
    while (col > 0) {
        const std::uint32_t rem = (col - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + rem));
        col = (col - 1) / 26;
    }
    return s;
}

std::string cellRefText(std::uint32_t row, std::uint32_t col) {
    return columnLetters(col) + std::to_string(row + 1);
}

} // namespace plat::xlsx
