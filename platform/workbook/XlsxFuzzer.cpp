// libFuzzer target for the .xlsx reader and the in-place save: any bytes must give a workbook or a
// WorkbookError, never a crash, a hang or a runaway allocation; a workbook read must save. The limits are
// small so that a run stays quick.
//
// The first byte picks what the rest is: 'W' a worksheet, 'S' a style table, 'T' a shared strings part,
// each wrapped in an otherwise valid package made here (so that mutations reach the XML rather than
// failing the zip checksums); anything else is taken as a whole package. 'P' is a worksheet too, read
// both in one go and cut into pieces of a few bytes on several threads: the two readings must agree.

#include "platform/workbook/Workbook.h"
#include "platform/workbook/XlsxReader.h"

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

const char* kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
const char* kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char* kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const char* kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
const char* kSheet =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1"><f t="shared" ref="B1:B2" si="0">A1+1</f><v>2</v></c></row><row r="2"><c r="B2"><f t="shared" si="0"/><v>3</v></c></row></sheetData></worksheet>)";
const char* kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf numFmtId="14" fontId="0"/></cellXfs></styleSheet>)";
const char* kStrings =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>a</t></si></sst>)";

std::string package(const std::string& sheet, const std::string& styles, const std::string& strings) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!z) {
        zip_source_free(buffer);
        return {};
    }
    zip_source_keep(buffer);
    const std::string contentTypes = kContentTypes, rootRels = kRootRels, workbook = kWorkbook,
                      workbookRels = kWorkbookRels;
    const std::pair<const char*, const std::string*> all[] = {
        {"[Content_Types].xml", &contentTypes}, {"_rels/.rels", &rootRels},
        {"xl/workbook.xml", &workbook},         {"xl/_rels/workbook.xml.rels", &workbookRels},
        {"xl/worksheets/sheet1.xml", &sheet},   {"xl/styles.xml", &styles},
        {"xl/sharedStrings.xml", &strings}};
    for (auto& [name, text] : all) {
        zip_source_t* s = zip_source_buffer(z, text->data(), text->size(), 0);
        const auto index = zip_file_add(z, name, s, 0);
        if (index >= 0)
            zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        else
            zip_source_free(s);
    }
    std::string out;
    if (zip_close(z) != 0) {
        zip_discard(z);
    } else if (zip_source_open(buffer) == 0) {
        char chunk[4096];
        zip_int64_t n;
        while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<std::size_t>(n));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return out;
}

// What a reading gave: every cell of every sheet, or the refusal's message.
std::string readingOf(const std::string& bytes, const plat::XlsxLimits& limits) {
    try {
        auto book = plat::readXlsxWorkbookFromBytes(bytes, "fuzz", limits);
        std::string out = std::to_string(book->strings().size());
        for (int i = 0; i < book->sheetCount(); ++i) {
            plat::Sheet& sheet = *book->sheet(i);
            out += "|" + sheet.name() + " " + std::to_string(sheet.merges().size());
            for (int r = 0; r < sheet.rowCount(); ++r)
                if (plat::Row* row = sheet.row(r)) {
                    out += "\n" + std::to_string(r) + (row->hidden() ? "h" : "");
                    for (plat::CellRef cell : *row)
                        out += " " + std::to_string(cell.column()) + "/" +
                               std::to_string(static_cast<int>(cell.type())) + "/" +
                               std::to_string(cell.styleIndex()) + "/" + cell.asString() + "/" +
                               std::string(cell.formula());
                }
        }
        return out;
    } catch (const plat::WorkbookError& e) {
        return e.what();
    }
}

// Where the saves go: a memory-backed folder (a save syncs its file, which on a disk would slow every
// input down), scripts/fuzz.sh's scratch folder when it gives one.
std::string savePath() {
    const char* folder = std::getenv("TESMURA_FUZZ_SCRATCH");
    return std::string(folder && *folder ? folder : "/dev/shm") + "/xlsx-fuzz-" + std::to_string(::getpid()) +
           ".xlsx";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small budgets keep each input quick under the instrumentation (thousands per second): the flood
    // seeds (cells, formulas) reach their caps early, which is the path they are there for.
    plat::XlsxLimits limits;
    limits.maxInflatedBytes = 64u << 20;
    limits.maxCells = 1'000;
    limits.minExpansionBytes = 512u << 10;
    limits.expansionPerPackageByte = 16;
    // The reading in pieces starts threads, which cost more than these small parts under the
    // instrumentation: only 'P' takes it, where a part's declared size would otherwise decide.
    limits.pieceBytes = 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == 'P') {
        const std::string package = ::package(bytes.substr(1), kStyles, kStrings);
        plat::XlsxLimits whole = limits, pieces = limits;
        pieces.piecesFromBytes = 0;
        pieces.pieceBytes = 24;
        pieces.pieceReaders = plat::XlsxLimits::kPiecesOnTheCallersThread;
        if (readingOf(package, whole) != readingOf(package, pieces)) __builtin_trap();
        return 0;
    }
    if (!bytes.empty() && (bytes[0] == 'W' || bytes[0] == 'S' || bytes[0] == 'T')) {
        const std::string part = bytes.substr(1);
        bytes = package(bytes[0] == 'W' ? part : kSheet, bytes[0] == 'S' ? part : kStyles,
                        bytes[0] == 'T' ? part : kStrings);
    }
    try {
        auto book = plat::readXlsxWorkbookFromBytes(std::move(bytes), "fuzz", limits);
        std::size_t total = 0, formulas = 0;
        for (int i = 0; i < book->sheetCount(); ++i) {
            plat::Sheet& sheet = *book->sheet(i);
            for (int r = 0; r < sheet.rowCount(); ++r)
                if (plat::Row* row = sheet.row(r))
                    for (plat::CellRef cell : *row) {
                        total += cell.asString().size() + cell.style().numberFormat.size();
                        formulas += cell.type() == plat::CellType::Formula;
                    }
        }
        (void)total;
        // The in-place save follows the source XML by position: change a few cells and save. A save
        // written from the model spells every shared formula out in full (the formulas seed: 10,000
        // cells of 6 KB), which takes seconds under this instrumentation; the tests save such sheets.
        if (book->sheetCount() > 0 && formulas <= 1000) {
            plat::Sheet& sheet = *book->sheet(0);
            sheet.createRow(1)->createCell(1).setText("1");
            sheet.createRow(0)->createCell(0).setText("2021-06-07");
            if (sheet.rowCount() > 3) sheet.createRow(sheet.rowCount() - 2)->createCell(3).setText("x");
            static const std::string out = savePath();
            // The saved file is not looked at again: it exists only while a save runs.
            struct Remove {
                ~Remove() { std::remove(out.c_str()); }
            } removeAfterwards;
            plat::saveWorkbook(*book, out);
        }
    } catch (const plat::WorkbookError&) {
    }
    return 0;
}
