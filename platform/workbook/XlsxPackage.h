#pragma once
// What the .xlsx reader keeps of a source package so that a save can copy every untouched part, and the
// package and XML plumbing the reader and the writer share.

#include "platform/workbook/Workbook.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct zip;

namespace plat {

// Attributes and children of one cell format (<xf>) of the source, kept so that a style added after
// loading can be written next to the source's own.
struct Workbook::Source {
    std::string package;                 // the source file's bytes (compressed, as read)
    std::vector<std::string> sheetParts; // worksheet part of each sheet, in sheet order ("" for none)
    std::size_t sheetCount = 0;          // sheets when loaded
    std::string stylesPart;              // "" when the package has none
    std::string workbookPart;            // the main part ("xl/workbook.xml")
    std::uint32_t styleCount = 0;        // cell formats in the source's style table
};

namespace xlsx {

// A read-only zip archive over bytes in memory. Every byte inflated counts against a shared budget.
class ZipReader {
public:
    ZipReader(const std::string& bytes, const std::string& name, std::atomic<std::uint64_t>* inflated,
              std::uint64_t maxInflated);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Index of a part ("xl/workbook.xml", no leading slash; case-insensitive as OPC wants), or -1.
    std::int64_t find(const std::string& part) const;
    // The whole part.
    std::string read(const std::string& part) const;
    // The part in chunks; `sink` returns false to stop early.
    void stream(const std::string& part, const std::function<bool(const char*, std::size_t)>& sink) const;
    std::int64_t entryCount() const;
    // The declared inflated size of a part (only a hint: the budget counts what is really inflated).
    std::uint64_t size(const std::string& part) const;
    std::string entryName(std::int64_t index) const;
    ::zip* handle() const { return m_zip; }
    // Also counts the bytes inflated from here on in `tally` (before the budget is checked), so that a
    // reading that is given up can take back exactly what it charged.
    void tallyIn(std::atomic<std::uint64_t>* tally) { m_tally = tally; }

private:
    ::zip* m_zip = nullptr;
    std::string m_name;
    std::atomic<std::uint64_t>* m_inflated;
    std::uint64_t m_maxInflated;
    std::atomic<std::uint64_t>* m_tally = nullptr;
};

// Receives parse events with namespace prefixes removed from element and attribute names.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const char** attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(const char*, int) {}
};

// Which elements of a part are its own: those in its root element's namespace, by the namespace their
// prefix is bound to in the part, not by their local name. An element of another namespace (an extension
// such as <x14:workbookPr> in extLst) is skipped with everything it holds; the markup-compatibility
// wrappers mc:AlternateContent and mc:Fallback are looked through, so that a fallback's content is read
// in their place (and the choice, which needs a namespace of its own, is skipped). A prefix the part never
// declares counts as the part's own.
class OwnElements {
public:
    // For each start tag in document order (`local`: the local name within `qname`): whether the element
    // is passed on.
    bool enter(const char* qname, std::string_view local, const char** attrs) {
        // Inline for the usual element (a cell): unprefixed, in the part's default namespace, declaring none.
        if (m_skipped == 0 && m_defaultOwn && m_haveRoot && local.data() == qname && !declares(attrs)) {
            ++m_depth;
            return true;
        }
        return enterElement(qname, local, attrs);
    }
    // For each end tag: whether its start tag was passed on.
    bool leave() {
        if (m_skipped == 0 && m_depth > 0 && m_wrappers.empty() &&
            (m_bindings.empty() || m_bindings.back().depth + 1 != m_depth)) {
            --m_depth;
            return true;
        }
        return leaveElement();
    }
    // Inside a skipped element: its text is not passed on either.
    bool skipping() const { return m_skipped > 0; }

private:
    static bool declares(const char** attrs) {
        for (; *attrs; attrs += 2)
            if (attrs[0][0] == 'x' && std::string_view(attrs[0]).substr(0, 5) == "xmlns") return true;
        return false;
    }
    bool enterElement(const char* qname, std::string_view local, const char** attrs);
    bool leaveElement();
    struct Binding {
        std::string prefix, uri;
        std::size_t depth;
    };
    enum Kind : std::uint8_t { Skipped, Own, Wrapper };
    const std::string* uriOf(std::string_view prefix) const;
    void rebind();

    std::vector<Binding> m_bindings;
    std::size_t m_depth = 0;             // elements entered and not skipped
    std::vector<std::size_t> m_wrappers; // the depths of the wrappers among them
    std::string m_own;
    bool m_haveRoot = false;
    bool m_defaultOwn = true;
    std::size_t m_skipped = 0;
};

// The value of an attribute by local name, or nullptr.
const char* attr(const char** attrs, std::string_view name);
std::string_view localName(const char* name);

// Parses a part with expat. DOCTYPEs are refused (no part of a package has one). Errors, including those
// the handler throws, become WorkbookError naming the part.
void parseXml(const ZipReader& zip, const std::string& part, XmlHandler& handler);
void parseXmlText(std::string_view xml, const std::string& part, XmlHandler& handler);

// One expat parse fed piece by piece, with parseXml's rules and errors.
class XmlParser {
public:
    XmlParser(XmlHandler& handler, const std::string& part);
    ~XmlParser();
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;
    void feed(const char* data, std::size_t n, bool final);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Resolves a relationship target against the folder of the part that holds the relationships.
std::string resolveTarget(const std::string& sourcePart, std::string_view target);
// "xl/worksheets/sheet1.xml" -> "xl/worksheets/_rels/sheet1.xml.rels"
std::string relsPartFor(const std::string& part);

// Moves the relative references of a shared formula's master text to a dependent cell.
std::string shiftFormula(std::string_view formula, int dRow, int dCol);

// Decodes the _xHHHH_ escapes that OOXML uses for characters XML cannot carry.
void decodeEscapes(std::string& text);

// "B12" -> (11, 1); false for anything else.
bool parseCellRef(std::string_view ref, std::uint32_t& row, std::uint32_t& col);
std::string cellRefText(std::uint32_t row, std::uint32_t col);
std::string columnLetters(std::uint32_t col);

// The number formats every reader knows by id (0-49, and the Thai ones 59-81).
std::string builtinFormat(std::uint32_t id);
// The id of a format code that is built in everywhere (0-49), if it is one.
std::optional<std::uint32_t> builtinFormatId(std::string_view code);

} // namespace xlsx
} // namespace plat
