/*
 * Turns a formula's token array from an .xls file (BIFF5 or BIFF8) into the formula text the
 * workbook model stores, or into nothing when any token cannot be rendered as written.
 * renderXlsFormula builds a Renderer, which reads tokens through a bounds-checked Reader and keeps
 * a stack of Items (text plus precedence): operands push text, and operators and calls pop their
 * operands and push the combined text with only the parentheses precedence needs. Calls come from
 * a table of built-in functions; an add-in or "_xlfn." name becomes a placeholder item that the
 * following variable-argument call consumes. References resolve through the context's sheet names,
 * extern sheets, supporting books and defined names, and array constants take their values in
 * order from the trailing data. Any malformed or unsupported input throws the internal Failed,
 * which renderXlsFormula turns into an empty result; size caps bound the text built on the way.
 */
#include "platform/workbook/XlsFormula.h"

#include "platform/text/Utf8.h"
#include "platform/workbook/XlsParser.h"
#include "platform/workbook/XlsxPackage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace plat {

namespace {

// Built-in worksheet functions by their BIFF index: name and argument counts (min == max: the fixed count
// that a ptgFunc token implies). Macro-sheet commands are left out: a worksheet formula that names one is
// not rendered.
struct FunctionInfo {
    // The function's BIFF index; it is also its slot in findFunction's lookup table, so it must
    // stay below that table's 512 entries.
    uint16_t index;
    const char* name;
    // A ptgFunc token (no count in the file) is accepted only where the two are equal; a
    // ptgFuncVar token's count must lie between them.
    int8_t minArgs, maxArgs;
};

// Indices missing from this list have no entry in findFunction's table, so a token naming one
// makes the whole formula fail.
constexpr FunctionInfo kFunctions[] = {
    {0, "COUNT", 0, 30},
    {1, "IF", 2, 3},
    {2, "ISNA", 1, 1},
    {3, "ISERROR", 1, 1},
    {4, "SUM", 0, 30},
    {5, "AVERAGE", 1, 30},
    {6, "MIN", 1, 30},
    {7, "MAX", 1, 30},
    {8, "ROW", 0, 1},
    {9, "COLUMN", 0, 1},
    {10, "NA", 0, 0},
    {11, "NPV", 2, 30},
    {12, "STDEV", 1, 30},
    {13, "DOLLAR", 1, 2},
    {14, "FIXED", 1, 3},
    {15, "SIN", 1, 1},
    {16, "COS", 1, 1},
    {17, "TAN", 1, 1},
    {18, "ATAN", 1, 1},
    {19, "PI", 0, 0},
    {20, "SQRT", 1, 1},
    {21, "EXP", 1, 1},
    {22, "LN", 1, 1},
    {23, "LOG10", 1, 1},
    {24, "ABS", 1, 1},
    {25, "INT", 1, 1},
    {26, "SIGN", 1, 1},
    {27, "ROUND", 2, 2},
    {28, "LOOKUP", 2, 3},
    {29, "INDEX", 2, 4},
    {30, "REPT", 2, 2},
    {31, "MID", 3, 3},
    {32, "LEN", 1, 1},
    {33, "VALUE", 1, 1},
    {34, "TRUE", 0, 0},
    {35, "FALSE", 0, 0},
    {36, "AND", 1, 30},
    {37, "OR", 1, 30},
    {38, "NOT", 1, 1},
    {39, "MOD", 2, 2},
    {40, "DCOUNT", 3, 3},
    {41, "DSUM", 3, 3},
    {42, "DAVERAGE", 3, 3},
    {43, "DMIN", 3, 3},
    {44, "DMAX", 3, 3},
    {45, "DSTDEV", 3, 3},
    {46, "VAR", 1, 30},
    {47, "DVAR", 3, 3},
    {48, "TEXT", 2, 2},
    {49, "LINEST", 1, 4},
    {50, "TREND", 1, 4},
    {51, "LOGEST", 1, 4},
    {52, "GROWTH", 1, 4},
    {56, "PV", 3, 5},
    {57, "FV", 3, 5},
    {58, "NPER", 3, 5},
    {59, "PMT", 3, 5},
    {60, "RATE", 3, 6},
    {61, "MIRR", 3, 3},
    {62, "IRR", 1, 2},
    {63, "RAND", 0, 0},
    {64, "MATCH", 2, 3},
    {65, "DATE", 3, 3},
    {66, "TIME", 3, 3},
    {67, "DAY", 1, 1},
    {68, "MONTH", 1, 1},
    {69, "YEAR", 1, 1},
    {70, "WEEKDAY", 1, 2},
    {71, "HOUR", 1, 1},
    {72, "MINUTE", 1, 1},
    {73, "SECOND", 1, 1},
    {74, "NOW", 0, 0},
    {75, "AREAS", 1, 1},
    {76, "ROWS", 1, 1},
    {77, "COLUMNS", 1, 1},
    {78, "OFFSET", 3, 5},
    {82, "SEARCH", 2, 3},
    {83, "TRANSPOSE", 1, 1},
    {86, "TYPE", 1, 1},
    {97, "ATAN2", 2, 2},
    {98, "ASIN", 1, 1},
    {99, "ACOS", 1, 1},
    {100, "CHOOSE", 2, 30},
    {101, "HLOOKUP", 3, 4},
    {102, "VLOOKUP", 3, 4},
    {105, "ISREF", 1, 1},
    {109, "LOG", 1, 2},
    {111, "CHAR", 1, 1},
    {112, "LOWER", 1, 1},
    {113, "UPPER", 1, 1},
    {114, "PROPER", 1, 1},
    {115, "LEFT", 1, 2},
    {116, "RIGHT", 1, 2},
    {117, "EXACT", 2, 2},
    {118, "TRIM", 1, 1},
    {119, "REPLACE", 4, 4},
    {120, "SUBSTITUTE", 3, 4},
    {121, "CODE", 1, 1},
    {124, "FIND", 2, 3},
    {125, "CELL", 1, 2},
    {126, "ISERR", 1, 1},
    {127, "ISTEXT", 1, 1},
    {128, "ISNUMBER", 1, 1},
    {129, "ISBLANK", 1, 1},
    {130, "T", 1, 1},
    {131, "N", 1, 1},
    {140, "DATEVALUE", 1, 1},
    {141, "TIMEVALUE", 1, 1},
    {142, "SLN", 3, 3},
    {143, "SYD", 4, 4},
    {144, "DDB", 4, 5},
    {148, "INDIRECT", 1, 2},
    {162, "CLEAN", 1, 1},
    {163, "MDETERM", 1, 1},
    {164, "MINVERSE", 1, 1},
    {165, "MMULT", 2, 2},
    {167, "IPMT", 4, 6},
    {168, "PPMT", 4, 6},
    {169, "COUNTA", 0, 30},
    {183, "PRODUCT", 0, 30},
    {184, "FACT", 1, 1},
    {189, "DPRODUCT", 3, 3},
    {190, "ISNONTEXT", 1, 1},
    {193, "STDEVP", 1, 30},
    {194, "VARP", 1, 30},
    {195, "DSTDEVP", 3, 3},
    {196, "DVARP", 3, 3},
    {197, "TRUNC", 1, 2},
    {198, "ISLOGICAL", 1, 1},
    {199, "DCOUNTA", 3, 3},
    {204, "USDOLLAR", 1, 2},
    {205, "FINDB", 2, 3},
    {206, "SEARCHB", 2, 3},
    {207, "REPLACEB", 4, 4},
    {208, "LEFTB", 1, 2},
    {209, "RIGHTB", 1, 2},
    {210, "MIDB", 3, 3},
    {211, "LENB", 1, 1},
    {212, "ROUNDUP", 2, 2},
    {213, "ROUNDDOWN", 2, 2},
    {214, "ASC", 1, 1},
    {215, "DBCS", 1, 1},
    {216, "RANK", 2, 3},
    {219, "ADDRESS", 2, 5},
    {220, "DAYS360", 2, 3},
    {221, "TODAY", 0, 0},
    {222, "VDB", 5, 7},
    {227, "MEDIAN", 1, 30},
    {228, "SUMPRODUCT", 1, 30},
    {229, "SINH", 1, 1},
    {230, "COSH", 1, 1},
    {231, "TANH", 1, 1},
    {232, "ASINH", 1, 1},
    {233, "ACOSH", 1, 1},
    {234, "ATANH", 1, 1},
    {235, "DGET", 3, 3},
    {244, "INFO", 1, 1},
    {247, "DB", 4, 5},
    {252, "FREQUENCY", 2, 2},
    {261, "ERROR.TYPE", 1, 1},
    {269, "AVEDEV", 1, 30},
    {270, "BETADIST", 3, 5},
    {271, "GAMMALN", 1, 1},
    {272, "BETAINV", 3, 5},
    {273, "BINOMDIST", 4, 4},
    {274, "CHIDIST", 2, 2},
    {275, "CHIINV", 2, 2},
    {276, "COMBIN", 2, 2},
    {277, "CONFIDENCE", 3, 3},
    {278, "CRITBINOM", 3, 3},
    {279, "EVEN", 1, 1},
    {280, "EXPONDIST", 3, 3},
    {281, "FDIST", 3, 3},
    {282, "FINV", 3, 3},
    {283, "FISHER", 1, 1},
    {284, "FISHERINV", 1, 1},
    {285, "FLOOR", 2, 2},
    {286, "GAMMADIST", 4, 4},
    {287, "GAMMAINV", 3, 3},
    {288, "CEILING", 2, 2},
    {289, "HYPGEOMDIST", 4, 4},
    {290, "LOGNORMDIST", 3, 3},
    {291, "LOGINV", 3, 3},
    {292, "NEGBINOMDIST", 3, 3},
    {293, "NORMDIST", 4, 4},
    {294, "NORMSDIST", 1, 1},
    {295, "NORMINV", 3, 3},
    {296, "NORMSINV", 1, 1},
    {297, "STANDARDIZE", 3, 3},
    {298, "ODD", 1, 1},
    {299, "PERMUT", 2, 2},
    {300, "POISSON", 3, 3},
    {301, "TDIST", 3, 3},
    {302, "WEIBULL", 4, 4},
    {303, "SUMXMY2", 2, 2},
    {304, "SUMX2MY2", 2, 2},
    {305, "SUMX2PY2", 2, 2},
    {306, "CHITEST", 2, 2},
    {307, "CORREL", 2, 2},
    {308, "COVAR", 2, 2},
    {309, "FORECAST", 3, 3},
    {310, "FTEST", 2, 2},
    {311, "INTERCEPT", 2, 2},
    {312, "PEARSON", 2, 2},
    {313, "RSQ", 2, 2},
    {314, "STEYX", 2, 2},
    {315, "SLOPE", 2, 2},
    {316, "TTEST", 4, 4},
    {317, "PROB", 3, 4},
    {318, "DEVSQ", 1, 30},
    {319, "GEOMEAN", 1, 30},
    {320, "HARMEAN", 1, 30},
    {321, "SUMSQ", 0, 30},
    {322, "KURT", 1, 30},
    {323, "SKEW", 1, 30},
    {324, "ZTEST", 2, 3},
    {325, "LARGE", 2, 2},
    {326, "SMALL", 2, 2},
    {327, "QUARTILE", 2, 2},
    {328, "PERCENTILE", 2, 2},
    {329, "PERCENTRANK", 2, 3},
    {330, "MODE", 1, 30},
    {331, "TRIMMEAN", 2, 2},
    {332, "TINV", 2, 2},
    {336, "CONCATENATE", 0, 30},
    {337, "POWER", 2, 2},
    {342, "RADIANS", 1, 1},
    {343, "DEGREES", 1, 1},
    {344, "SUBTOTAL", 2, 30},
    {345, "SUMIF", 2, 3},
    {346, "COUNTIF", 2, 2},
    {347, "COUNTBLANK", 1, 1},
    {350, "ISPMT", 4, 4},
    {351, "DATEDIF", 3, 3},
    {352, "DATESTRING", 1, 1},
    {353, "NUMBERSTRING", 2, 2},
    {354, "ROMAN", 1, 2},
    {358, "GETPIVOTDATA", 2, 30},
    {359, "HYPERLINK", 1, 2},
    {360, "PHONETIC", 1, 1},
    {361, "AVERAGEA", 1, 30},
    {362, "MAXA", 1, 30},
    {363, "MINA", 1, 30},
    {364, "STDEVPA", 1, 30},
    {365, "VARPA", 1, 30},
    {366, "STDEVA", 1, 30},
    {367, "VARA", 1, 30},
    {368, "BAHTTEXT", 1, 1},
    {369, "THAIDAYOFWEEK", 1, 1},
    {370, "THAIDIGIT", 1, 1},
    {371, "THAIMONTHOFYEAR", 1, 1},
    {372, "THAINUMSOUND", 1, 1},
    {373, "THAINUMSTRING", 1, 1},
    {374, "THAISTRINGLENGTH", 1, 1},
    {375, "ISTHAIDIGIT", 1, 1},
    {376, "ROUNDBAHTDOWN", 1, 1},
    {377, "ROUNDBAHTUP", 1, 1},
    {378, "THAIYEAR", 1, 1},
    {379, "RTD", 3, 30},
};

// Maps a BIFF function index to its entry, or nullptr for an index past the table or with no
// entry.
const FunctionInfo* findFunction(uint16_t index) {
    // Built on the first call and kept; C++ runs the initializer of a function-local static once,
    // even when several threads call at the same time.
    static const auto table = [] {
        std::array<const FunctionInfo*, 512> t{};
        for (const FunctionInfo& f : kFunctions)
            t[f.index] = &f;
        return t;
    }();
    // The table is indexed directly, so any index of 512 or more is refused here instead of being
    // read out of range.
    return index < table.size() ? table[index] : nullptr;
}

// Functions that .xls files hold as add-in calls (the Analysis ToolPak) or as "_xlfn." names, and that
// are built-in functions of the .xlsx format under their plain name.
bool isBuiltinSince2007(std::string_view upper) {
    // Entries are upper case, and callers pass upper-cased text; the comparison is exact, so a
    // lower-case name never matches.
    static constexpr std::string_view names[] = {"ACCRINT",
                                                 "ACCRINTM",
                                                 "AMORDEGRC",
                                                 "AMORLINC",
                                                 "AVERAGEIF",
                                                 "AVERAGEIFS",
                                                 "BESSELI",
                                                 "BESSELJ",
                                                 "BESSELK",
                                                 "BESSELY",
                                                 "BIN2DEC",
                                                 "BIN2HEX",
                                                 "BIN2OCT",
                                                 "COMPLEX",
                                                 "CONVERT",
                                                 "COUNTIFS",
                                                 "COUPDAYBS",
                                                 "COUPDAYS",
                                                 "COUPDAYSNC",
                                                 "COUPNCD",
                                                 "COUPNUM",
                                                 "COUPPCD",
                                                 "CUBEKPIMEMBER",
                                                 "CUBEMEMBER",
                                                 "CUBEMEMBERPROPERTY",
                                                 "CUBERANKEDMEMBER",
                                                 "CUBESET",
                                                 "CUBESETCOUNT",
                                                 "CUBEVALUE",
                                                 "CUMIPMT",
                                                 "CUMPRINC",
                                                 "DEC2BIN",
                                                 "DEC2HEX",
                                                 "DEC2OCT",
                                                 "DELTA",
                                                 "DISC",
                                                 "DOLLARDE",
                                                 "DOLLARFR",
                                                 "DURATION",
                                                 "EDATE",
                                                 "EFFECT",
                                                 "EOMONTH",
                                                 "ERF",
                                                 "ERFC",
                                                 "FACTDOUBLE",
                                                 "FVSCHEDULE",
                                                 "GCD",
                                                 "GESTEP",
                                                 "HEX2BIN",
                                                 "HEX2DEC",
                                                 "HEX2OCT",
                                                 "IFERROR",
                                                 "IMABS",
                                                 "IMAGINARY",
                                                 "IMARGUMENT",
                                                 "IMCONJUGATE",
                                                 "IMCOS",
                                                 "IMDIV",
                                                 "IMEXP",
                                                 "IMLN",
                                                 "IMLOG10",
                                                 "IMLOG2",
                                                 "IMPOWER",
                                                 "IMPRODUCT",
                                                 "IMREAL",
                                                 "IMSIN",
                                                 "IMSQRT",
                                                 "IMSUB",
                                                 "IMSUM",
                                                 "INTRATE",
                                                 "ISEVEN",
                                                 "ISODD",
                                                 "LCM",
                                                 "MDURATION",
                                                 "MROUND",
                                                 "MULTINOMIAL",
                                                 "NETWORKDAYS",
                                                 "NOMINAL",
                                                 "OCT2BIN",
                                                 "OCT2DEC",
                                                 "OCT2HEX",
                                                 "ODDFPRICE",
                                                 "ODDFYIELD",
                                                 "ODDLPRICE",
                                                 "ODDLYIELD",
                                                 "PRICE",
                                                 "PRICEDISC",
                                                 "PRICEMAT",
                                                 "QUOTIENT",
                                                 "RANDBETWEEN",
                                                 "RECEIVED",
                                                 "SERIESSUM",
                                                 "SQRTPI",
                                                 "SUMIFS",
                                                 "TBILLEQ",
                                                 "TBILLPRICE",
                                                 "TBILLYIELD",
                                                 "WEEKNUM",
                                                 "WORKDAY",
                                                 "XIRR",
                                                 "XNPV",
                                                 "YEARFRAC",
                                                 "YIELD",
                                                 "YIELDDISC",
                                                 "YIELDMAT"};
    // A linear search; every add-in and "_xlfn." name a formula holds passes through here once per
    // token.
    return std::find(std::begin(names), std::end(names), upper) != std::end(names);
}

// Operator precedence, loosest first; an operand binds tighter than anything.
enum Prec : int {
    // wrapped() compares these numbers: an item whose precedence is below what its place needs
    // gets parentheses. Example: A1+B1 used as a factor of * becomes (A1+B1)*C1.
    kCompare = 1,
    kConcat,
    kAdditive,
    kMultiplicative,
    kPower,
    kPercent,
    // Unary binds tighter than power, so tokens A1, negate, 2, ^ render as -A1^2 without
    // parentheses.
    kUnary,
    kUnion,
    kIntersect,
    kRange,
    kOperand
};

// One stack entry: the text built so far and the loosest operator at its top level, which decides
// whether a later operator must wrap it.
struct Item {
    std::string text;
    int prec = kOperand;
    // Non-empty only for a placeholder pushed by name() or nameX(); pop() and call() refuse such
    // an item as a value, so it can only be consumed as a variable-argument call's name.
    std::string function; // when the item names a function (an add-in or "_xlfn." name): its name in calls
};

// Thrown for any token that is malformed, truncated, unknown or beyond the caps; only
// renderXlsFormula catches it.
struct Failed {};

// Reads a byte span front to back; every read goes through take(), so running past the end throws
// Failed instead of reading outside the span.
class Reader {
public:
    explicit Reader(std::string_view data)
        : m_p(reinterpret_cast<const unsigned char*>(data.data())), m_n(data.size()) {}
    bool done() const { return m_pos >= m_n; }
    size_t left() const { return m_n - m_pos; }
    // Checks the remaining length before moving the position. Example: with 3 bytes left, take(4)
    // throws and the position stays where it was.
    const unsigned char* take(size_t n) {
        if (n > left()) throw Failed{};
        const unsigned char* p = m_p + m_pos;
        m_pos += n;
        return p;
    }
    uint8_t u8() { return *take(1); }
    // Little-endian: bytes 0x34 0x12 give 0x1234.
    uint16_t u16() {
        const unsigned char* p = take(2);
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    // memcpy avoids an unaligned double read; the 8 bytes are taken as they lie in the span.
    double f64() {
        double d;
        std::memcpy(&d, take(8), 8);
        return d;
    }

private:
    const unsigned char* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

// Excel writes no more than 8,192 characters of formula; anything far longer is not a real formula.
constexpr size_t kMaxText = 32 * 1024;
// The text made on the way (operands are copied into each operator's text) is bounded too, so that a
// hostile token array costs no more than a real formula could.
constexpr size_t kMaxWork = 1024 * 1024;

// Renders a number with the shortest digits that read back to the same value, in plain decimal for
// exponents -9 to 14 and in E notation outside that range.
std::string numberText(double v) {
    // Infinity and NaN have no formula text, so the formula fails.
    if (!std::isfinite(v)) throw Failed{};
    char digits[32];
    // Shortest digits that read back as the same number, then laid out as Excel writes numbers.
    const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
    std::string_view s(digits, static_cast<size_t>(r.ptr - digits));
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    // Scientific output always holds an 'e', so e is a valid position.
    const size_t e = s.find('e');
    std::string mantissa;
    for (char c : s.substr(0, e))
        if (c != '.') mantissa += c;
    int exp = 0;
    // Skips "e+" or just "e", so a negative exponent keeps its sign. Example: "5e-02" reads
    // exponent -2.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    // Shortest scientific output rarely ends in zeros, but a lone digit is kept so that zero
    // renders as "0".
    while (mantissa.size() > 1 && mantissa.back() == '0')
        mantissa.pop_back();
    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(mantissa.size());
    // Example: 1e15 gives mantissa "1", exponent 15, text "1E+15"; 1.5e-10 gives "1.5E-10".
    if (exp >= 15 || exp < -9) {
        out += mantissa[0];
        if (n > 1) out += "." + mantissa.substr(1);
        out += exp < 0 ? "E-" : "E+";
        out += std::to_string(std::abs(exp));
    } else if (exp < 0) {
        // Example: 0.05 is "5e-02", mantissa "5", exponent -2: "0." plus one zero plus "5" gives
        // "0.05".
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + mantissa;
    } else if (n <= exp + 1) {
        // Example: 100 is "1e+02", one mantissa digit against exponent 2, so two zeros follow:
        // "100".
        out += mantissa + std::string(static_cast<size_t>(exp + 1 - n), '0');
    } else {
        // Example: 1234.5 is "1.2345e+03", mantissa "12345", exponent 3: "1234" then "." then "5".
        out += mantissa.substr(0, static_cast<size_t>(exp + 1)) + "." +
               mantissa.substr(static_cast<size_t>(exp + 1));
    }
    return out;
}

// Formula string literal: each double quote inside is doubled, so a"b becomes "a""b".
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Renders an error constant; xlsErrorCode must map the text back to the same code, so a code
// without its own text fails the formula.
std::string errorText(uint8_t code) {
    std::string text = xlsErrorText(code);
    if (xlsErrorCode(text) != code) throw Failed{}; // an unknown code has no text of its own
    return text;
}

// Whether the text would parse as an A1-style cell reference; the parsed row and column are thrown
// away.
bool looksLikeCellRef(std::string_view s) {
    std::uint32_t r = 0, c = 0;
    return xlsx::parseCellRef(s, r, c);
}

// Accepts an optional R with digits, then an optional C with digits, covering the whole text.
// Examples: "R1C1", "RC", "R" and "c3" are accepted; "" and "R1X" are not.
bool looksLikeR1C1(std::string_view s) {
    const std::string u = upperAscii(s);
    size_t i = 0;
    auto digits = [&] {
        while (i < u.size() && u[i] >= '0' && u[i] <= '9')
            ++i;
    };
    if (i < u.size() && u[i] == 'R') {
        ++i;
        digits();
    }
    if (i < u.size() && u[i] == 'C') {
        ++i;
        digits();
    }
    return i == u.size() && !u.empty();
}

// Renders one token array. The context and place are held by reference and must outlive the
// renderer; run() is meant to be called once, since the stack and the work count are not reset.
class Renderer {
public:
    // BIFF8 is told apart from BIFF5 by the context's version alone; every layout choice below
    // goes by m_biff8.
    Renderer(const XlsFormulaContext& ctx, const XlsFormulaPlace& place, std::string_view extra)
        : m_ctx(ctx), m_place(place), m_extra(extra), m_biff8(ctx.biffVersion == 8) {}

    size_t work() const { return m_work; }

    // Each token pushes or combines items; once the bytes are used up, a well-formed formula
    // leaves exactly one value.
    std::string run(std::string_view rgce) {
        Reader in(rgce);
        while (!in.done())
            token(in);
        // Leftover operands, or none, mean the tokens do not form one expression.
        if (m_stack.size() != 1) throw Failed{};
        return pop().text;
    }

private:
    // The last 0-based row of the file's sheet size: 65,536 rows in BIFF8, 16,384 in BIFF5.
    uint32_t maxRow() const { return m_biff8 ? 65535 : 16383; }

    // m_work sums the length of every text pushed, so operands copied again into each enclosing
    // operator count every time; either cap throws.
    void push(std::string text, int prec = kOperand, std::string function = {}) {
        m_work += text.size();
        if (text.size() > kMaxText || m_work > kMaxWork) throw Failed{};
        m_stack.push_back(Item{std::move(text), prec, std::move(function)});
    }
    // Also refuses a function-name placeholder, so a formula that ends with a bare name
    // placeholder fails in run().
    Item pop() {
        if (m_stack.empty()) throw Failed{};
        Item it = std::move(m_stack.back());
        m_stack.pop_back();
        // A function's name is no value.
        if (!it.function.empty()) throw Failed{};
        return it;
    }
    // Adds parentheses only when the item binds looser than the place needs.
    static std::string wrapped(const Item& it, int minPrec) {
        return it.prec < minPrec ? "(" + it.text + ")" : it.text;
    }

    // Example: A1, B1, -, C1, - gives A1-B1-C1, while A1, B1, C1, -, - gives A1-(B1-C1), because
    // the right operand at the same level is wrapped.
    void binary(const char* op, int prec) {
        Item b = pop();
        Item a = pop();
        // Left to right: the right operand needs parentheses at the same level, the left one does not.
        push(wrapped(a, prec) + op + wrapped(b, prec + 1), prec);
    }

    // Token bytes below 0x20 are operators and constants; the rest are operands whose variants
    // differ only in the bits 0x60.
    void token(Reader& in) {
        const uint8_t t = in.u8();
        if (t < 0x20) {
            operatorToken(t, in);
            return;
        }
        // Folds those variants together. Example: 0x44 and 0x64 both become 0x24 and render the
        // same way.
        const uint8_t base = static_cast<uint8_t>((t & 0x1F) | 0x20);
        // Bytes of 0x80 and above have no operand meaning here.
        if (t >= 0x80) throw Failed{};
        operandToken(base, in);
    }

    void operatorToken(uint8_t t, Reader& in) {
        switch (t) {
        case 0x03:
            return binary("+", kAdditive);
        case 0x04:
            return binary("-", kAdditive);
        case 0x05:
            return binary("*", kMultiplicative);
        case 0x06:
            return binary("/", kMultiplicative);
        case 0x07:
            return binary("^", kPower);
        case 0x08:
            return binary("&", kConcat);
        case 0x09:
            return binary("<", kCompare);
        case 0x0A:
            return binary("<=", kCompare);
        case 0x0B:
            return binary("=", kCompare);
        case 0x0C:
            return binary(">=", kCompare);
        case 0x0D:
            return binary(">", kCompare);
        case 0x0E:
            return binary("<>", kCompare);
        case 0x0F:
            // Intersection is written as a single space between its operands.
            return binary(" ", kIntersect);
        case 0x10:
            // Union is written with a comma; argument() wraps a union in parentheses so the comma
            // is not read as an argument separator.
            return binary(",", kUnion);
        case 0x11:
            return binary(":", kRange);
        case 0x12:
        // Unary plus and minus; the operand is wrapped if it binds looser than a unary operator,
        // so negating A1+B1 gives -(A1+B1).
        case 0x13: {
            Item a = pop();
            push(std::string(t == 0x12 ? "+" : "-") + wrapped(a, kUnary), kUnary);
            return;
        }
        // Postfix percent: A1 gives A1%, and a sum gives (A1+B1)%.
        case 0x14: {
            Item a = pop();
            push(wrapped(a, kPercent) + "%", kPercent);
            return;
        }
        // Parentheses the file records are kept as written, and the result counts as an operand,
        // so no further wrapping is added around it.
        case 0x15: {
            Item a = pop();
            push("(" + a.text + ")");
            return;
        }
        // A missing argument renders as empty text, so IF(A1,,B1) keeps its empty slot.
        case 0x16:
            push("");
            return;
        // The string length is one byte, so a literal holds at most 255 characters.
        case 0x17: {
            const uint8_t cch = in.u8();
            push(quoted(shortString(in, cch)));
            return;
        }
        case 0x19:
            attribute(in);
            return;
        // Reads one error code byte; errorText fails the formula for an unknown code.
        case 0x1C:
            push(errorText(in.u8()));
            return;
        case 0x1D:
            push(in.u8() ? "TRUE" : "FALSE");
            return;
        // A 16-bit unsigned integer constant, rendered in decimal.
        case 0x1E:
            push(std::to_string(in.u16()));
            return;
        // An 8-byte double constant, rendered by numberText.
        case 0x1F:
            push(numberText(in.f64()));
            return;
        default:
            // ptgExp and ptgTbl are resolved by the caller or not at all; the rest is unknown.
            throw Failed{};
        }
    }

    // BIFF8 strings carry a flags byte before the characters; BIFF5 strings are bytes only.
    std::string shortString(Reader& in, uint32_t cch) {
        std::string out;
        if (m_biff8) {
            const uint8_t flags = in.u8();
            // Flag bit 1 marks UTF-16LE, two bytes per character; otherwise one byte per
            // character.
            if (flags & 1) {
                const unsigned char* p = in.take(2 * static_cast<size_t>(cch));
                utf16(out, p, cch);
            } else {
                bytes(out, in.take(cch), cch);
            }
        } else {
            bytes(out, in.take(cch), cch);
        }
        return out;
    }
    // Bytes go through the context's decoder when one is set; otherwise each byte is taken as the
    // code point of the same value.
    void bytes(std::string& out, const unsigned char* p, size_t n) const {
        const std::string_view b(reinterpret_cast<const char*>(p), n);
        if (m_ctx.decodeBytes)
            m_ctx.decodeBytes(out, b);
        else
            for (unsigned char c : b)
                appendUtf8(out, c);
    }
    // Decodes UTF-16LE into UTF-8. Example: D83D then DE00 combine to 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    static void utf16(std::string& out, const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            char32_t c = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
            // A high surrogate without a following low surrogate is appended as it stands.
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
                const char32_t lo = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
                if (lo >= 0xDC00 && lo < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
            appendUtf8(out, c);
        }
    }

    // Attribute tokens change nothing in the text except SUM of one argument; each is skipped by
    // its own length.
    void attribute(Reader& in) {
        const uint8_t grbit = in.u8();
        // The table holds one offset per case plus one: a CHOOSE with 3 cases skips 2 * 4 = 8
        // bytes.
        if (grbit & 0x04) { // a CHOOSE jump table
            const uint16_t cases = in.u16();
            in.take(2 * (static_cast<size_t>(cases) + 1));
            return;
        }
        // Every other attribute carries two bytes of data.
        in.u16();
        if (grbit & 0x10) { // SUM of one argument
            Item a = pop();
            push("SUM(" + argument(a) + ")");
        }
        // Volatile, IF and skip jumps, and spaces change nothing in the text.
    }

    static std::string argument(const Item& a) {
        // A union inside an argument list needs its parentheses, or its commas would split the argument.
        return a.prec == kUnion ? "(" + a.text + ")" : a.text;
    }

    // Joins the top argc items, the first pushed first. Example: A1, B1 and a call to SUM with 2
    // arguments give SUM(A1,B1); argc 0 gives SUM().
    void call(const std::string& name, size_t argc) {
        // Fewer items than the call needs means a malformed token array.
        if (argc > m_stack.size()) throw Failed{};
        std::string text = name + "(";
        for (size_t i = m_stack.size() - argc; i < m_stack.size(); ++i) {
            if (i > m_stack.size() - argc) text += ',';
            if (!m_stack[i].function.empty()) throw Failed{};
            text += argument(m_stack[i]);
        }
        text += ')';
        // Removes the arguments only after the text is built, since the loop reads them in place.
        m_stack.resize(m_stack.size() - argc);
        push(std::move(text));
    }

    // Operand tokens, reached after token() has folded their variant bits into base.
    void operandToken(uint8_t base, Reader& in) {
        switch (base) {
        // Skips the token's 7 unused bytes; the values themselves come from the trailing data,
        // read in the order the array tokens appear.
        case 0x20: // constant array; its values are in the trailing data
            in.take(7);
            push(arrayConstant());
            return;
        case 0x21: {
            // A fixed-count call takes its count from the table, so a function with a variable
            // count cannot be called this way.
            const FunctionInfo* f = findFunction(in.u16());
            if (!f || f->minArgs != f->maxArgs) throw Failed{};
            call(f->name, static_cast<size_t>(f->minArgs));
            return;
        }
        case 0x22: {
            // Masks off the top bit of both the count byte and the index before use.
            const size_t argc = in.u8() & 0x7F;
            const uint16_t index = in.u16() & 0x7FFF;
            // Index 255 means the function's name arrives as a placeholder item below its
            // arguments, counted in argc.
            if (index == 255) {
                // An add-in or "future" function: its name is the first argument.
                if (argc == 0 || argc > m_stack.size()) throw Failed{};
                // The name item is argc deep. Example: placeholder, A1, B1 with argc 3 give name
                // plus two arguments.
                const Item& name = m_stack[m_stack.size() - argc];
                if (name.function.empty()) throw Failed{};
                const std::string fname = name.function;
                // The call consumes only the real arguments; the placeholder stays on the stack
                // until removed below.
                call(fname, argc - 1);
                // call() left the name item below the call's result.
                Item result = std::move(m_stack.back());
                m_stack.pop_back();
                m_stack.pop_back();
                m_stack.push_back(std::move(result));
                return;
            }
            // A built-in call must have a table entry and a count inside its bounds.
            const FunctionInfo* f = findFunction(index);
            if (!f || static_cast<int>(argc) < f->minArgs || static_cast<int>(argc) > f->maxArgs)
                throw Failed{};
            call(f->name, argc);
            return;
        }
        case 0x23: {
            // A 1-based defined-name index, followed by unused bytes: 2 in BIFF8, 12 in BIFF5.
            const uint16_t index = in.u16();
            in.take(m_biff8 ? 2 : 12);
            name(index);
            return;
        }
        // A cell reference; the second form reads relative parts as offsets from the formula's
        // place.
        case 0x24:
        case 0x2C: {
            const Cell c = cell(in, base == 0x2C);
            push(cellText(c));
            return;
        }
        // An area reference, with the same split between absolute rows and offsets.
        case 0x25:
        case 0x2D: {
            const Area a = area(in, base == 0x2D);
            push(areaText(a));
            return;
        }
        case 0x26: // ptgMemArea, ptgMemErr, ptgMemNoMem: the subexpression that follows gives the value
        case 0x27:
        case 0x28:
            in.take(6);
            // Counted because arrayConstant cannot tell where trailing data after such a token
            // ends.
            if (base == 0x26) m_memAreas++;
            return;
        case 0x29: // ptgMemFunc, ptgMemAreaN, ptgMemNoMemN
        case 0x2E:
        case 0x2F:
            in.take(2);
            return;
        // A reference to a deleted cell; its fields are skipped and it renders as #REF!.
        case 0x2A:
            in.take(m_biff8 ? 4 : 3);
            push("#REF!");
            return;
        // The same for a deleted area, whose fields are longer.
        case 0x2B:
            in.take(m_biff8 ? 8 : 6);
            push("#REF!");
            return;
        case 0x39:
            nameX(in);
            return;
        case 0x3A:
        case 0x3B:
        case 0x3C:
        case 0x3D: {
            std::string prefix;
            const bool valid = sheetPrefix(in, prefix);
            // 0x3A and 0x3C read a cell, 0x3B and 0x3D an area; 0x3C and 0x3D always render #REF!
            // after the sheet part, and a deleted sheet gives a plain #REF!.
            if (base == 0x3A || base == 0x3C) {
                // These tokens take relative parts as offsets only when the place says so, as in
                // shared formulas.
                const Cell c = cell(in, m_place.offsets);
                push(valid && base == 0x3A ? prefix + cellText(c) : prefix + "#REF!");
            } else {
                const Area a = area(in, m_place.offsets);
                push(valid && base == 0x3B ? prefix + areaText(a) : prefix + "#REF!");
            }
            return;
        }
        default:
            throw Failed{};
        }
    }

    // A decoded reference end: 0-based row and column and whether each is relative (written
    // without $).
    struct Cell {
        uint32_t row, col;
        bool rowRel, colRel;
    };
    struct Area {
        Cell first, last;
    };

    // Row and column fields of a reference; `offsets` reads relative parts as offsets from the place.
    Cell cellFields(uint16_t rw, uint16_t colField, uint8_t col8, bool offsets) const {
        // Value-initialised so that every field starts at zero.
        Cell c{};
        if (m_biff8) {
            // BIFF8: the row is a 16-bit field; the column field holds the column in its low 14
            // bits and the relative flags in its top two bits.
            c.rowRel = colField & 0x8000;
            c.colRel = colField & 0x4000;
            c.row = rw;
            c.col = colField & 0x3FFF;
            // Offsets wrap at the sheet size. Example: place row 10 with a row field of 0xFFFF
            // (-1) gives row 9.
            if (offsets && c.rowRel) c.row = (m_place.row + static_cast<int16_t>(rw)) & 0xFFFF;
            if (offsets && c.colRel) c.col = (m_place.col + static_cast<int8_t>(colField & 0xFF)) & 0xFF;
        } else {
            // BIFF5: the relative flags sit in the row field's top two bits, leaving 14 bits for
            // the row; the column is its own byte.
            c.rowRel = rw & 0x8000;
            c.colRel = rw & 0x4000;
            c.row = rw & 0x3FFF;
            c.col = col8;
            if (offsets && c.rowRel) {
                // The 14-bit offset is signed by its bit 0x2000. Example: 0x3FFF gives 0x3FFF -
                // 0x4000 = -1.
                const int off = (rw & 0x2000) ? static_cast<int>(rw & 0x3FFF) - 0x4000 : (rw & 0x3FFF);
                c.row = static_cast<uint32_t>(static_cast<int>(m_place.row) + off) & 0x3FFF;
            }
            if (offsets && c.colRel) c.col = (m_place.col + static_cast<int8_t>(col8)) & 0xFF;
        }
        // Columns past 255 do not exist in either format's sheet.
        if (c.col > 255) throw Failed{};
        return c;
    }
    // BIFF8 stores row then a 16-bit column field; BIFF5 stores row then a column byte.
    Cell cell(Reader& in, bool offsets) const {
        const uint16_t rw = in.u16();
        if (m_biff8) return cellFields(rw, in.u16(), 0, offsets);
        return cellFields(rw, 0, in.u8(), offsets);
    }
    // Both rows come first, then both columns, in either format.
    Area area(Reader& in, bool offsets) const {
        const uint16_t rw1 = in.u16(), rw2 = in.u16();
        Area a;
        uint32_t rawCol1, rawCol2;
        if (m_biff8) {
            const uint16_t c1 = in.u16(), c2 = in.u16();
            a = {cellFields(rw1, c1, 0, offsets), cellFields(rw2, c2, 0, offsets)};
            rawCol1 = c1 & 0xFF;
            rawCol2 = c2 & 0xFF;
        } else {
            const uint8_t c1 = in.u8(), c2 = in.u8();
            a = {cellFields(rw1, 0, c1, offsets), cellFields(rw2, 0, c2, offsets)};
            rawCol1 = c1;
            rawCol2 = c2;
        }
        // Whole columns and rows hold the first and last row (column) as they are, also where relative
        // parts are offsets: "from this row to the one above" would be stored the other way round.
        const uint32_t rowMask = m_biff8 ? 0xFFFF : 0x3FFF;
        // A stored span from row 0 to the last row is a whole column whatever the offsets would
        // make of it.
        if (offsets && (rw1 & rowMask) == 0 && (rw2 & rowMask) == maxRow()) {
            a.first.row = 0;
            a.last.row = maxRow();
        }
        // Likewise a stored column span from 0 to 255 is a whole row.
        if (offsets && rawCol1 == 0 && rawCol2 == 255) {
            a.first.col = 0;
            a.last.col = 255;
        }
        return a;
    }

    // An absolute column or row gets a "$" before it; rows are shown 1-based.
    static std::string colText(const Cell& c) { return (c.colRel ? "" : "$") + xlsx::columnLetters(c.col); }
    static std::string rowText(const Cell& c) { return (c.rowRel ? "" : "$") + std::to_string(c.row + 1); }
    static std::string cellText(const Cell& c) { return colText(c) + rowText(c); }
    // Example: rows 0 to the last row over columns 0 to 2 give A:C; all columns over rows 0 to 2
    // give 1:3; a range covering both renders in full cell form.
    std::string areaText(const Area& a) const {
        // Whole columns and whole rows of the old sheet size are what the file's "A:A" and "1:1" hold.
        const bool allRows = a.first.row == 0 && a.last.row == maxRow();
        const bool allCols = a.first.col == 0 && a.last.col == 255;
        if (allRows && !allCols) return colText(a.first) + ":" + colText(a.last);
        if (allCols && !allRows) return rowText(a.first) + ":" + rowText(a.last);
        return cellText(a.first) + ":" + cellText(a.last);
    }

    // Fails the formula instead of reading past the context's sheet list.
    const std::string& sheetName(uint32_t index) const {
        if (index >= m_ctx.sheetNames.size()) throw Failed{};
        return m_ctx.sheetNames[index];
    }
    // A span is quoted as a whole when either end needs quoting. Example: "My Sheet" through "B"
    // gives 'My Sheet:B'!.
    std::string prefixFor(uint32_t first, uint32_t last) const {
        if (first == last) return xlsQuotedSheetName(sheetName(first)) + "!";
        const std::string span = sheetName(first) + ":" + sheetName(last);
        const bool plain = xlsQuotedSheetName(sheetName(first)).front() != '\'' &&
                           xlsQuotedSheetName(sheetName(last)).front() != '\'';
        return (plain ? span : xlsQuotedSheetName(span)) + "!";
    }

    // The sheet part of a 3-D reference; false when the sheet is deleted (the reference shows #REF!).
    bool sheetPrefix(Reader& in, std::string& prefix) const {
        // BIFF8 goes through the extern sheet list, whose entry names a supporting book and a
        // sheet span.
        if (m_biff8) {
            const uint16_t ixti = in.u16();
            if (ixti >= m_ctx.externSheets.size()) throw Failed{};
            const XlsExternSheet& x = m_ctx.externSheets[ixti];
            // Only references into this workbook are rendered; any other supporting book fails the
            // formula.
            if (x.supBook >= m_ctx.supBooks.size() ||
                m_ctx.supBooks[x.supBook].kind != XlsSupBook::Kind::Self)
                throw Failed{};
            // A sheet index of 0xFFFF marks a deleted sheet: the caller renders #REF! without a
            // sheet part.
            if (x.firstSheet == 0xFFFF || x.lastSheet == 0xFFFF) {
                prefix.clear();
                return false;
            }
            if (x.firstSheet > x.lastSheet) throw Failed{};
            prefix = prefixFor(x.firstSheet, x.lastSheet);
            return true;
        }
        // BIFF5 stores a signed link index; only negative values refer to this workbook, then 8
        // unused bytes and the sheet span.
        const auto ixals = static_cast<int16_t>(in.u16());
        in.take(8);
        const uint16_t first = in.u16(), last = in.u16();
        if (ixals >= 0) throw Failed{}; // another workbook
        if (first == 0xFFFF || last == 0xFFFF) {
            prefix.clear();
            return false;
        }
        if (first > last) throw Failed{};
        prefix = prefixFor(first, last);
        return true;
    }

    // Renders a defined name by its 1-based index into the context's names.
    void name(uint16_t index) {
        if (index == 0 || index > m_ctx.names.size()) throw Failed{};
        const XlsNameRef& n = m_ctx.names[index - 1];
        if (n.name.empty()) throw Failed{};
        // A function name becomes a placeholder: the upper-cased rest after its first six
        // characters when that is an .xlsx built-in, else the name as stored.
        if (n.function) {
            const std::string plain = upperAscii(std::string_view(n.name).substr(6));
            push("", kOperand, isBuiltinSince2007(plain) ? plain : n.name);
            return;
        }
        // A name hidden on this formula's sheet by a local name of the same text cannot be written
        // unambiguously, so the formula fails.
        if (std::find(n.shadowedOn.begin(), n.shadowedOn.end(), m_place.sheet) != n.shadowedOn.end())
            throw Failed{};
        // A name local to another sheet needs that sheet's prefix; a workbook-wide or same-sheet
        // name is written bare.
        if (n.sheet >= 0 && n.sheet != m_place.sheet)
            push(xlsQuotedSheetName(sheetName(static_cast<uint32_t>(n.sheet))) + "!" + n.name);
        else
            push(n.name);
    }

    // An external name token, known only in BIFF8; names of this workbook go through name().
    void nameX(Reader& in) {
        if (!m_biff8) throw Failed{};
        const uint16_t ixti = in.u16();
        const uint16_t index = in.u16();
        // Two unused bytes end the token.
        in.take(2);
        if (ixti >= m_ctx.externSheets.size()) throw Failed{};
        const uint16_t sb = m_ctx.externSheets[ixti].supBook;
        if (sb >= m_ctx.supBooks.size()) throw Failed{};
        const XlsSupBook& book = m_ctx.supBooks[sb];
        if (book.kind == XlsSupBook::Kind::Self) {
            name(index);
            return;
        }
        if (book.kind != XlsSupBook::Kind::AddIn || index == 0 || index > book.externNames.size())
            throw Failed{};
        // Upper-cases the add-in's name and drops a leading "_XLFN." so that the lookup compares
        // the plain name.
        std::string fname = upperAscii(book.externNames[index - 1]);
        if (fname.rfind("_XLFN.", 0) == 0) fname.erase(0, 6);
        // Only add-in functions that the .xlsx format has built in; any other add-in is not there on save.
        if (!isBuiltinSince2007(fname)) throw Failed{};
        push("", kOperand, fname);
    }

    // Renders the next array constant from the trailing data, starting where the previous one
    // ended.
    std::string arrayConstant() {
        // A ptgMemArea before the array has its own trailing data, whose layout is not read here.
        if (!m_biff8 || m_memAreas > 0) throw Failed{};
        Reader in(m_extra.substr(m_extraPos));
        // Both sizes are stored one less than the count: a stored 0 means one column or one row.
        const size_t cols = in.u8() + 1u;
        const size_t rows = in.u16() + 1u;
        std::string out = "{";
        for (size_t r = 0; r < rows; ++r) {
            if (r > 0) out += ';';
            for (size_t c = 0; c < cols; ++c) {
                if (c > 0) out += ',';
                // Each element has a type byte: a number (8 bytes), a string (16-bit length), or a
                // truth value or error code padded to 8 bytes. Example: {1,"a";TRUE,#N/A} has two
                // rows separated by ';'.
                switch (in.u8()) {
                case 0x01:
                    out += numberText(in.f64());
                    break;
                case 0x02: {
                    const uint16_t cch = in.u16();
                    out += quoted(shortString(in, cch));
                    break;
                }
                case 0x04:
                    out += in.u8() ? "TRUE" : "FALSE";
                    in.take(7);
                    break;
                case 0x10:
                    out += errorText(in.u8());
                    in.take(7);
                    break;
                default: // an empty element has no text form
                    throw Failed{};
                }
                // The cap is checked per element, since a large array can grow the text before
                // push() sees it.
                if (out.size() > kMaxText) throw Failed{};
            }
        }
        // Moves past the bytes this array consumed, so a second array in the same formula reads
        // the next block.
        m_extraPos += m_extra.substr(m_extraPos).size() - in.left();
        return out + "}";
    }

    const XlsFormulaContext& m_ctx;
    const XlsFormulaPlace& m_place;
    std::string_view m_extra;
    size_t m_extraPos = 0;
    int m_memAreas = 0;
    bool m_biff8;
    std::vector<Item> m_stack;
    size_t m_work = 0;
};

} // namespace

// Returns the sheet name as a formula must write it: bare when it is plain, otherwise in single
// quotes with any quote inside doubled.
std::string xlsQuotedSheetName(std::string_view name) {
    // A name is plain only when it is non-empty, does not start with a digit, and holds only ASCII
    // letters, digits, '_' and '.'.
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.'))
            plain = false;
    const std::string upper = upperAscii(name);
    // Names a formula would read as a cell reference, an R1C1 reference or a truth value are
    // quoted even when all their characters are plain.
    if (plain && (looksLikeCellRef(name) || looksLikeR1C1(name) || upper == "TRUE" || upper == "FALSE"))
        plain = false;
    if (plain) return std::string(name);
    // Example: "3rd" and "Year's" give '3rd' and 'Year''s'.
    std::string out = "'";
    for (char c : name) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Whether a defined name can be written as it stands: 1 to 255 bytes, starting with a letter, '_',
// '\\' or any non-ASCII byte, then also digits, '.' and '?'.
bool xlsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    auto letter = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '\\' || c >= 0x80;
    };
    if (!letter(static_cast<unsigned char>(name[0]))) return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '?') return false;
    }
    const std::string upper = upperAscii(name);
    // Like sheet names, a name that reads as a cell reference, an R1C1 reference, TRUE or FALSE is
    // not plain.
    return !looksLikeCellRef(name) && !looksLikeR1C1(name) && upper != "TRUE" && upper != "FALSE";
}

// Returns the formula text without a leading '=', or nothing when the renderer fails; extra is the
// trailing data that array constants read.
std::optional<std::string> renderXlsFormula(std::string_view rgce, std::string_view extra,
                                            const XlsFormulaContext& context, const XlsFormulaPlace& place,
                                            size_t* work) {
    Renderer r(context, place, extra);
    std::optional<std::string> text;
    try {
        text = r.run(rgce);
    } catch (const Failed&) {
    }
    // The work is reported even when rendering fails: the text the renderer built plus the token
    // bytes read.
    if (work) *work = r.work() + rgce.size();
    return text;
}

} // namespace plat
