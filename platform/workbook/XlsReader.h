#pragma once
// Reads a legacy .xls workbook (Excel 97-2003 BIFF8, also Excel 5/95) into the workbook model.
// Values, shared strings, fonts, number formats, cell formats, column widths, row heights, merges,
// frozen panes, the active sheet and the 1904 date system are kept. A formula cell keeps its formula as
// A1 text (XlsFormula.h) with its cached value (number, text, truth value or error), an array formula its
// range, and defined names come along; a formula that cannot be rendered keeps its cached value only, and
// one log line counts those of the workbook.

#include "platform/workbook/Workbook.h"

#include <memory>
#include <string>

namespace plat {

// Throws WorkbookError for anything unreadable (damaged, truncated, encrypted, not an .xls at all);
// never returns a partly read workbook.
std::unique_ptr<Workbook> readXlsWorkbook(const std::string& path);
// The same, from the file's bytes already in memory.
std::unique_ptr<Workbook> readXlsWorkbookFromBytes(std::string bytes);

} // namespace plat
