// The row check end to end: the real window, a workbook file, the loopback HTTPS stand-in for the
// immunization service, and the saved result read back by openpyxl.

#include "app/MainFormCheck.h"
#include "app/MainFormUnit.h"
#include "app/SpreadSheetGrid.h"
#include "platform/datetime/FormatSettings.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/SimpleHttpClient.h"
#include "platform/json/JsonValue.h"
#include "platform/log/MainLog.h"
#include "platform/workbook/Workbook.h"
#include "service_client/ServiceSettings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace std::chrono_literals;

namespace {

// One token for all tests. Every look-up must send it as "Bearer " plus the token, in exactly one
// Authorization header.
const std::string kToken = apptest::makeToken(600);

// Columns of the default mapping: A id, E name, F/H/J/L/N/P vaccines, G/I/K/M/O/Q dates, T..Y dose marks.
constexpr int kId = 0, kName = 4;
// Zero-based column indices: 0 is A, 4 is E, and 5, 7 … 15 are F, H … P.
constexpr int kVaccine[6] = {5, 7, 9, 11, 13, 15};
constexpr int kDate[6] = {6, 8, 10, 12, 14, 16};
// The dose-mark columns 19 … 24 are T … Y, one per vaccine slot.
constexpr int kMark[6] = {19, 20, 21, 22, 23, 24};

// One vaccination list entry, pasted in without escaping, so the name and date must not contain
// quotes.
std::string vaccination(const std::string& name, const std::string& date) {
    return R"({"vaccine_manufacturer_name":")" + name + R"(","vaccine_date":")" + date + R"("})";
}

// Each element of certificates becomes one certificate whose vaccination_list is that comma-joined
// text. For example, {""} gives [{"vaccination_list":[]}], and {} gives an empty certificate
// array.
std::string person(const std::string& patient, const std::vector<std::string>& certificates) {
    std::string certs;
    // The comma goes only before the second and later certificates.
    for (const auto& c : certificates)
        certs += (certs.empty() ? "" : ",") + std::string(R"({"vaccination_list":[)") + c + "]}";
    return R"({"result":{"patient":)" + patient + R"(,"vaccine_certificate":[)" + certs + "]}}";
}

const std::string kPatient = R"({"prefix":"นาย","first_name":"สมชาย","last_name":"ใจดี"})";

class RowCheck : public ::testing::Test {
protected:
    // Thai format settings shape the written dates, for example 2021-06-07 becomes 7 มิถุนายน 2564
    // with the year counted 543 higher. TearDown puts the English settings back.
    void SetUp() override {
        plat::formatSettings() = plat::FormatSettings::thai();
        ServiceSettings s;
        s.KoraHost = "localhost";
        s.KoraPort = server.portText();
        s.CAFile = test::HttpsStandIn::caFile();
        s.HmacKey = "!zqv&lerk%";
        ServiceSettings::setCurrent(s);
        // The handler reads the answer map while the test writes it, so both take m_mutex.
        server.setHandler([this](const test::RecordedRequest& r) {
            // The cid is everything after "cid=" up to the end of the target. An ID with no
            // registered answer gets a 404 with a Message body.
            const auto pos = r.target.find("cid=");
            const std::string cid = pos == std::string::npos ? "" : r.target.substr(pos + 4);
            std::lock_guard lock(m_mutex);
            const auto it = m_answers.find(cid);
            return it == m_answers.end() ? test::Reply{.status = 404, .body = R"({"Message":"not found"})"}
                                         : it->second;
        });
    }
    // Restores the English settings that other tests expect.
    void TearDown() override { plat::formatSettings() = plat::FormatSettings::english(); }

    // A second answer for the same cid replaces the first.
    void answer(const std::string& cid, test::Reply reply) {
        std::lock_guard lock(m_mutex);
        m_answers[cid] = std::move(reply);
    }
    void answer(const std::string& cid, const std::string& body) { answer(cid, test::Reply{.body = body}); }

    // Shows the window, fills the token memo, and saves the book to a file. That file is queued as
    // the next file-dialog answer before Load is clicked, so the load opens it without a real
    // dialog.
    std::unique_ptr<TMainForm> signedInWindowWith(std::unique_ptr<plat::Workbook> book) {
        auto form = env.showWindow();
        form->JWTEdit->setPlainText(QString::fromStdString(kToken));
        const QString file = env.path("people.xlsx");
        plat::saveWorkbook(*book, file.toStdString());
        env.ui().queueFileAnswer(file);
        form->cxButton3Click();
        return form;
    }

    static std::string cellText(TMainForm& form, int row, int col) {
        const plat::CellRef c = form.dxSpreadSheet1->workbook().activeSheet()->cell(row, col);
        return c ? c.asString() : "<none>";
    }

    apptest::WindowEnvironment env;
    test::HttpsStandIn server;
    std::mutex m_mutex;
    std::map<std::string, test::Reply> m_answers;
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // Only paint events are counted.
    int count = 0;
    // Returning false lets every event still reach the widget.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

// Creates rows only at the given indices, so the rows in between do not exist at all.
std::unique_ptr<plat::Workbook> bookWithIds(const std::vector<std::pair<int, std::string>>& ids) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet& sheet = *book->activeSheet();
    for (const auto& [row, id] : ids)
        sheet.createRow(row)->createCell(kId).setString(id);
    return book;
}

TEST_F(RowCheck, EveryRowEndsWithTheMarksAndValuesOfItsAnswer) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet& sheet = *book->activeSheet();
    auto text = [&](int row, int col, const std::string& v) {
        sheet.createRow(row)->createCell(col).setString(v);
    };
    // The header row's ID is not digits, so row 0 ends with "Invalid CID" in its name cell.
    text(0, kId, "เลขบัตรประชาชน");
    text(0, kName, "ชื่อ");
    text(1, kId, "1100100000011");                                // two vaccinations
    // Only digits are kept, giving 1100100000028. That is the second request's cid.
    text(2, kId, "1-1001-00000-02-8");                            // dashed: eight vaccinations
    // A numeric cell is read as its digits and looked up like text.
    sheet.createRow(3)->createCell(kId).setNumber(1100100000036); // stored as a number: two certificates
    // row 4 does not exist
    text(5, 1, "no id cell in this row");
    // IDs of 12 or 14 digits, and Thai digits that keep no ASCII digits, end as "Invalid CID" with
    // no request.
    text(6, kId, "110010000004");   // 12 digits
    text(7, kId, "11001000000455"); // 14 digits
    text(8, kId, "๑๑๐๐๑๐๐๐๐๐๐๕๑");  // Thai digits
    // A repeat of an ID already seen in this run is not looked up again.
    text(9, kId, "1100100000011");  // repeat of row 1
    text(10, kId, "1100100000061"); // empty vaccination list
    text(11, kId, "1100100000071"); // only "Message"
    text(12, kId, "1100100000081"); // "Message" beside a found person
    text(13, kId, "1100100000091"); // other capitals
    text(14, kId, "1100100000101"); // dates with a time of day, and invalid dates
    text(15, kId, "1100100000111"); // no prefix
    text(16, kId, "1100100000121"); // bytes that are not UTF-8
    text(17, kId, "1100100000131"); // not JSON
    text(18, kId, "1100100000141"); // connection cut
    text(19, kId, "1100100000151"); // an empty object
    // Pre-filled cells that show which cells the run leaves untouched.
    text(9, kVaccine[1], "kept");   // a repeat writes only its name cell
    text(10, kVaccine[1], "kept");  // slots the answer does not list keep their content

    answer("1100100000011", person(kPatient, {vaccination("Pfizer", "2021-06-07") + "," +
                                              vaccination("Moderna", "2021-09-30")}));
    // Eight vaccinations dated 2022-01-01 to 2022-01-08. Only six slots exist, so V6 and 6 January
    // 2565 are the last written.
    std::string eight;
    for (int i = 1; i <= 8; ++i)
        eight += (i > 1 ? "," : "") + vaccination("V" + std::to_string(i), "2022-01-0" + std::to_string(i));
    answer("1100100000028", person(kPatient, {eight}));
    answer("1100100000036",
           person(kPatient, {vaccination("First", "2021-01-02"), vaccination("Second", "2021-01-03")}));
    answer("1100100000061", person(kPatient, {""}));
    answer("1100100000071", R"({"Message":"No data"})");
    // substr(1) drops the person's opening brace, so "Message" sits beside "result" in one object.
    // The found person still wins over the message.
    answer("1100100000081",
           R"({"Message":"x",)" + person(kPatient, {vaccination("AZ", "2021-03-04")}).substr(1));
    // Keys in mixed capitals are still found. The prefix is joined to the first name with no
    // space, giving "Ms.A B".
    answer("1100100000091",
           R"({"RESULT":{"Patient":{"PREFIX":"Ms.","First_Name":"A","LAST_NAME":"B"},)"
           R"("Vaccine_Certificate":[{"VACCINATION_LIST":[{"Vaccine_Manufacturer_Name":"Sinovac",)"
           R"("VACCINE_DATE":"2021-05-06"}]}]}})");
    // A date with a time of day keeps its date. The slash form, an empty date and a missing date
    // all become the zero date. X still fills the fourth name slot.
    answer("1100100000101",
           person(kPatient, {vaccination("T", "2021-06-07T10:30:00") + "," + vaccination("U", "07/06/2021") +
                             "," + vaccination("W", "") + "," + R"({"vaccine_manufacturer_name":"X"})"}));
    answer("1100100000111", person(R"({"first_name":"Y","last_name":"Z"})", {}));
    // The \xFF byte is not UTF-8, and it comes back as the replacement character (EF BF BD) in the
    // name.
    answer("1100100000121", test::Reply{.body = "{\"result\":{\"patient\":{\"first_name\":\"A\xFF\","
                                                "\"last_name\":\"B\"},\"vaccine_certificate\":[]}}"});
    answer("1100100000131", test::Reply{.status = 500, .body = "<html>Internal Server Error</html>"});
    // The body stops mid-object and the connection is cut.
    answer("1100100000141", test::Reply{.body = R"({"result":)", .dropConnection = true});
    answer("1100100000151", "{}");

    auto form = signedInWindowWith(std::move(book));
    plat::LogCapture log;
    form->StartButtonClick();

    // Requests: one per new 13-digit ID, each with the bearer token.
    const auto requests = server.requests();
    // Thirteen requests: rows 1, 2, 3 and 10 to 19. Rows 0 and 6 to 8 have no valid ID, row 9 is a
    // repeat, and rows 4 and 5 have no ID cell.
    ASSERT_EQ(requests.size(), 13u);
    EXPECT_EQ(requests[0].target, "/api/ImmunizationHistory?cid=1100100000011");
    EXPECT_EQ(requests[1].target, "/api/ImmunizationHistory?cid=1100100000028");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
        EXPECT_EQ(r.headerCount("Authorization"), 1u);
    }

    // Row 1's third slot and row 9's first slot exist but are empty. Row 3 gets only "First", and
    // its second slot stays empty although a second certificate lists "Second". Rows 17 and 18 get
    // the error mark in the first vaccine cell and an empty name.
    TMainForm& f = *form;
    struct Expect {
        int row, col;
        std::string value;
    } expectations[] = {
        {0, kName, "Invalid CID"},
        {1, kName, "นายสมชาย ใจดี"},
        {1, kVaccine[0], "Pfizer"},
        {1, kDate[0], "7 มิถุนายน 2564"},
        {1, kMark[0], "1"},
        {1, kVaccine[1], "Moderna"},
        {1, kDate[1], "30 กันยายน 2564"},
        {1, kMark[1], "1"},
        {1, kVaccine[2], ""}, // created empty
        {1, kMark[5], ""},
        {2, kVaccine[0], "V1"},
        {2, kVaccine[5], "V6"},
        {2, kDate[5], "6 มกราคม 2565"},
        {2, kMark[5], "1"},
        {3, kVaccine[0], "First"},
        {3, kVaccine[1], ""},
        {6, kName, "Invalid CID"},
        {7, kName, "Invalid CID"},
        {8, kName, "Invalid CID"},
        {9, kName, "รายการ ซ้ำซ้อน"},
        {9, kVaccine[1], "kept"},
        {9, kVaccine[0], ""},
        {10, kName, "นายสมชาย ใจดี"},
        {10, kVaccine[1], "kept"},
        {11, kName, "ไม่พบข้อมูล"},
        {12, kName, "นายสมชาย ใจดี"},
        {12, kVaccine[0], "AZ"},
        {13, kName, "Ms.A B"},
        {13, kVaccine[0], "Sinovac"},
        {13, kDate[0], "6 พฤษภาคม 2564"},
        {14, kDate[0], "7 มิถุนายน 2564"},
        {14, kDate[1], "30 ธันวาคม 2442"},
        {14, kDate[2], "30 ธันวาคม 2442"},
        {14, kDate[3], "30 ธันวาคม 2442"},
        {14, kVaccine[3], "X"},
        {15, kName, "Y Z"},
        {16, kName, "A\xEF\xBF\xBD B"},
        {17, kVaccine[0], "Endpoint Connection Error !"},
        {17, kName, ""},
        {18, kVaccine[0], "Endpoint Connection Error !"},
        {19, kName, ""},
    };
    // The trace names each row and column, so a mismatch points at its cell.
    for (const auto& e : expectations) {
        SCOPED_TRACE("row " + std::to_string(e.row) + " column " + std::to_string(e.col));
        EXPECT_EQ(cellText(f, e.row, e.col), e.value);
    }
    // The dose mark is the number 1, not the text.
    EXPECT_EQ(f.dxSpreadSheet1->workbook().activeSheet()->cell(1, kMark[0]).type(), plat::CellType::Number);
    // No mark where the row or its ID cell is missing; nothing created there.
    EXPECT_EQ(f.dxSpreadSheet1->workbook().activeSheet()->row(4), nullptr);
    // Row 5 has no ID cell, so not even its name cell is created.
    EXPECT_EQ(cellText(f, 5, kName), "<none>");

    // Progress and status.
    EXPECT_EQ(f.pg->maximum(), 20);
    // The bar's maximum and final value are 20: the last row index 19 plus one, not the 13
    // look-ups.
    EXPECT_EQ(f.pg->value(), 20);
    // The run's end steps re-enable Start and Load and clear the busy state.
    EXPECT_TRUE(f.StartButton->isEnabled());
    EXPECT_TRUE(f.cxButton3->isEnabled());
    EXPECT_FALSE(env.ui().busy());
    // The status line counts the 13 look-ups, not the 20 rows.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^Processing : 13 Row\.\.\. : [\d,]+ Seconds : [\d,]+ rps\.$)"))
            .match(f.StatusLabel->text())
            .hasMatch())
        << f.StatusLabel->text().toStdString();

    // Log lines: every row with an ID cell, each look-up's duration.
    const auto checks = log.withPrefix("Check row : ");
    // Eighteen check lines, one per row with an ID cell: rows 0 to 3 and 6 to 19. Row 4 has no row
    // and row 5 has no ID cell.
    ASSERT_EQ(checks.size(), 18u);
    EXPECT_EQ(checks[0], "Check row : 0 CID : ");
    EXPECT_EQ(checks[1], "Check row : 1 CID : 1100100000011");
    EXPECT_EQ(checks[2], "Check row : 2 CID : 1100100000028");
    EXPECT_EQ(checks[3], "Check row : 3 CID : 1100100000036");
    EXPECT_EQ(checks[4], "Check row : 6 CID : 110010000004");
    // Index 6 is row 8. Its Thai digits keep no ASCII digits, so the logged CID is empty.
    EXPECT_EQ(checks[6], "Check row : 8 CID : ");
    // One duration line per request made.
    EXPECT_EQ(log.withPrefix("Request time : ").size(), 13u);

    // The saved workbook as another reader sees it.
    const QString saved = env.path("result.xlsx");
    // The save path is queued before Save is clicked, just as the load path was.
    env.ui().queueFileAnswer(saved);
    f.cxButton1Click();
    EXPECT_EQ(env.ui().messages().back(), QStringLiteral("Done."));
    // openpyxl addresses cells from 1, so E2 is row index 1. The checks cover the name, the first
    // slot, the date text, the mark as the number 1, the repeat text, the numeric ID kept as a
    // number, and the header row's mark.
    QProcess py;
    py.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import openpyxl,sys,json\n"
                        "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                        "print(json.dumps([ws['E2'].value, ws['F2'].value, ws['G2'].value, ws['T2'].value,"
                        " ws['E10'].value, ws['A4'].value, ws['E1'].value], ensure_ascii=False))"),
         saved});
    // Gives the Python process up to 30 seconds.
    ASSERT_TRUE(py.waitForFinished(30000));
    EXPECT_EQ(
        QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
        QStringLiteral(
            R"(["นายสมชาย ใจดี", "Pfizer", "7 มิถุนายน 2564", 1, "รายการ ซ้ำซ้อน", 1100100000036, "Invalid CID"])"))
        << py.readAllStandardError().toStdString();
}

// A refused or failing request (a token that expired, was edited or revoked; throttling; a broken service) is
// a failed look-up whatever its body says, and the run goes on. Other statuses keep the answer's meaning.
TEST_F(RowCheck, ARefusedOrFailingRequestIsMarkedAsAFailedLookUpNotAsMissingData) {
    const std::string message = R"({"Message":"Authorization has been denied for this request."})";
    const std::string found = person(kPatient, {vaccination("Pfizer", "2021-06-07")});
    struct Case {
        int status;
        std::string body;
        bool failed;
    };
    // 401, 403, 429 and the 5xx statuses count as failed even when the body holds a found person
    // (502). 200, 404 and 400 with a Message get the same text an answer holding only a Message
    // gets.
    const std::vector<Case> cases = {
        {401, message, true},  {403, message, true},  {429, message, true},
        {500, message, true},  {503, message, true},  {502, found, true},
        {200, message, false}, {404, message, false}, {400, message, false},
    };
    // Citizen IDs 1100100000010 + row; every row's name and vaccine cells hold text before the run.
    auto cid = [](std::size_t row) { return std::to_string(1100100000010 + row); };
    auto book = plat::Workbook::createDefault();
    plat::Sheet& sheet = *book->activeSheet();
    // The loop runs to cases.size() inclusive, adding one last row whose found answer shows the
    // run went on.
    for (std::size_t row = 0; row <= cases.size(); ++row) {
        plat::Row& r = *sheet.createRow(static_cast<int>(row));
        r.createCell(kId).setString(cid(row));
        r.createCell(kName).setString("before");
        r.createCell(kVaccine[0]).setString("before");
        if (row < cases.size())
            answer(cid(row), test::Reply{.status = cases[row].status, .body = cases[row].body});
    }
    const int last = static_cast<int>(cases.size());
    answer(cid(cases.size()), found);

    auto form = signedInWindowWith(std::move(book));
    plat::LogCapture log;
    form->StartButtonClick();
    std::vector<std::string> expectedErrors;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const int row = static_cast<int>(i);
        // A failed look-up writes only the error mark into the first vaccine cell. The name keeps
        // "before", and the date and mark cells exist but stay empty.
        if (c.failed) {
            EXPECT_EQ(cellText(*form, row, kVaccine[0]), "Endpoint Connection Error !");
            EXPECT_EQ(cellText(*form, row, kName), "before");
            EXPECT_EQ(cellText(*form, row, kDate[0]), "");
            EXPECT_EQ(cellText(*form, row, kMark[0]), "");
            // The expected error line names only the status, never the body.
            expectedErrors.push_back("FillImmunizationHistory : request failed with HTTP status " +
                                     std::to_string(c.status));
        } else {
            // A non-failed Message answer changes only the name cell.
            EXPECT_EQ(cellText(*form, row, kName), "ไม่พบข้อมูล");
            EXPECT_EQ(cellText(*form, row, kVaccine[0]), "before");
        }
    }
    EXPECT_EQ(cellText(*form, last, kName), "นายสมชาย ใจดี");
    // One request per row, the last row included.
    EXPECT_EQ(server.requestCount(), cases.size() + 1);
    // One error line per failed request, naming its status and nothing else.
    std::vector<std::string> errors;
    // Only Error-level lines are gathered, so other log output does not disturb the comparison.
    for (const plat::LogLine& line : log.lines())
        if (line.level == plat::LogLine::Level::Error) errors.push_back(line.text);
    EXPECT_EQ(errors, expectedErrors);
}

// Answers built to hurt (nested beyond any real answer, too long, never ending, trickling) and a token with a
// line break each end as an answer that is not JSON, and the run goes on to the next row.
TEST_F(RowCheck, HostileAnswersAndABrokenTokenGiveTheMarkOfAnAnswerThatIsNotJson) {
    // Depth openers followed by depth closers, so the nesting is balanced.
    auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i)
            s += open;
        for (std::size_t i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    // In the "400000 objects" case each opener is five characters long. Inserting at 400000 * 5
    // puts the 1 right after the last opener, as the innermost value. The "just deeper" case puts
    // kJsonMaxDepth arrays under two objects. The size-cap body's run of x alone equals
    // kHttpMaxResponseBytes.
    std::vector<test::NamedReply> cases = {
        {"400000 arrays", {.body = nested(400000, "[", "]")}},
        {"400000 objects",
         {.body = R"({"result":)" + nested(400000, R"({"a":)", "}").insert(400000 * 5, "1") + "}"}},
        {"just deeper than the limit",
         {.body = R"({"result":{"patient":)" + nested(plat::kJsonMaxDepth, "[", "]") + "}}"}},
        {"over the size cap",
         {.body = R"({"Message":")" + std::string(plat::kHttpMaxResponseBytes, 'x') + R"("})"}},
    };
    for (test::NamedReply& r : test::boundlessReplies())
        cases.push_back(std::move(r));
    // Citizen IDs 1100100000010 + row (no check digit is tested).
    auto cid = [](std::size_t row) { return std::to_string(1100100000010 + row); };
    std::vector<std::pair<int, std::string>> ids;
    for (std::size_t row = 0; row < cases.size(); ++row) {
        ids.emplace_back(static_cast<int>(row), cid(row));
        answer(cid(row), cases[row].reply);
    }
    // One row past the cases, with a found answer, shows the run went on.
    const int last = static_cast<int>(ids.size());
    ids.emplace_back(last, cid(cases.size()));
    answer(cid(cases.size()), person(kPatient, {vaccination("Pfizer", "2021-06-07")}));

    // The shipped limit is read first so it can be put back once the run returns.
    const std::uint32_t shippedLimit = plat::SimpleHttpClient::timeLimitMs();
    plat::SimpleHttpClient::setTimeLimitMs(1500); // the shipped limit is too long for a test
    auto form = signedInWindowWith(bookWithIds(ids));
    form->StartButtonClick();
    plat::SimpleHttpClient::setTimeLimitMs(shippedLimit);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int row = static_cast<int>(i);
        EXPECT_EQ(cellText(*form, row, kVaccine[0]), "Endpoint Connection Error !");
        // The name cell is created but stays empty.
        EXPECT_EQ(cellText(*form, row, kName), ""); // created, not written
    }
    EXPECT_EQ(cellText(*form, last, kName), "นายสมชาย ใจดี");
    EXPECT_EQ(server.requestCount(), cases.size() + 1);

    // A line break in the token memo: no request goes out, and the row gets the same mark.
    server.clearRequests();
    // The token gains a CR LF and a header-like line.
    form->JWTEdit->setPlainText(QString::fromStdString(kToken) + QStringLiteral("\r\nX-Injected: 1"));
    form->StartButtonClick();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(cellText(*form, last, kVaccine[0]), "Endpoint Connection Error !");
}

// Each case refuses before any request: a token of only whitespace counts as none. With both the
// token and the ID column missing, only the token message shows.
TEST_F(RowCheck, RefusalsLeaveEverythingAsItWas) {
    auto form = signedInWindowWith(bookWithIds({{0, "1100100000011"}}));
    struct Case {
        QString token;
        int idColumn;
        QString message;
    } cases[] = {
        {QStringLiteral(" \r\n\t "), 0, QStringLiteral("กรุณา Login ก่อน")},
        {QString(), -1, QStringLiteral("กรุณา Login ก่อน")}, // the token test comes first
        {QString::fromStdString(kToken), -1, QStringLiteral("ยังไม่ระบุ Column Passport")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        env.ui().clearShown();
        form->JWTEdit->setPlainText(c.token);
        // Index -1 means no ID column is chosen.
        form->CIDColumnCombobox->setItemIndex(c.idColumn);
        form->StartButtonClick();
        EXPECT_EQ(env.ui().messages(), std::vector<QString>{c.message});
        EXPECT_TRUE(form->StartButton->isEnabled());
        // A refused run leaves the status at its initial text.
        EXPECT_EQ(form->StatusLabel->text(), QStringLiteral("----"));
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

TEST_F(RowCheck, AnAnswerThatRaisesEndsTheRunWithTheEndStepsDone) {
    answer("1100100000011", person(kPatient, {vaccination("A", "2021-01-01")}));
    answer("1100100000028", R"({"result":5})");
    auto form =
        signedInWindowWith(bookWithIds({{0, "1100100000011"}, {1, "1100100000028"}, {2, "1100100000036"}}));
    // The raise leaves StartButtonClick, yet the end steps still run.
    EXPECT_THROW(form->StartButtonClick(), plat::EVariantInvalidOpError);
    EXPECT_TRUE(form->StartButton->isEnabled());
    EXPECT_TRUE(form->cxButton3->isEnabled());
    EXPECT_FALSE(env.ui().busy());
    // The status counts the two look-ups made before the raise.
    EXPECT_TRUE(form->StatusLabel->text().startsWith(QStringLiteral("Processing : 2 Row... : ")))
        << form->StatusLabel->text().toStdString();
    EXPECT_EQ(server.requestCount(), 2u); // the row after the failing one is not handled
    EXPECT_EQ(cellText(*form, 0, kVaccine[0]), "A");
    // Row 2 is never reached, so its name cell is not created.
    EXPECT_EQ(cellText(*form, 2, kName), "<none>");
}

// A real click, unlike the direct call, puts the raised error into the crash report instead of
// letting it escape.
TEST_F(RowCheck, ClickingStartRoutesARaisedErrorToTheCrashReport) {
    answer("1100100000011", R"({"result":"text"})");
    auto form = signedInWindowWith(bookWithIds({{0, "1100100000011"}}));
    form->StartButton->click();
    EXPECT_EQ(env.ui().crashReports().size(), 1u);
    EXPECT_TRUE(form->StartButton->isEnabled());
}

// A zero timer fires at the first event serving inside the run and tries Load and Save while Start
// is off. The hook counts servings, one per row, and records the paint count at the second
// serving.
TEST_F(RowCheck, EventsAreServedBetweenRowsAndLoadIsRefusedDuringARun) {
    for (const char* cid : {"1100100000011", "1100100000028"})
        answer(cid, "{}");
    auto form = signedInWindowWith(bookWithIds({{0, "1100100000011"}, {1, "1100100000028"}}));
    bool clickedDuringRun = false, loadEnabledDuringRun = true;
    int served = 0;
    QTimer::singleShot(0, form.get(), [&] {
        loadEnabledDuringRun = form->cxButton3->isEnabled();
        // The disabled Load button ignores the click, so no dialog is shown.
        form->cxButton3->click(); // refused: the button is off
        form->cxButton1->click(); // Save stays usable: its dialog is asked (and cancelled)
        clickedDuringRun = !form->StartButton->isEnabled();
    });
    // The progress bar repaints while the run goes on, not only once it has ended.
    PaintCounter paints;
    form->pg->installEventFilter(&paints);
    int paintsBeforeLastRow = -1;
    env.ui().onProcessEvents = [&] {
        if (++served == 2) paintsBeforeLastRow = paints.count;
    };
    env.ui().clearShown();
    form->StartButtonClick();
    EXPECT_EQ(served, 2);
    EXPECT_GT(paintsBeforeLastRow, 0);
    EXPECT_TRUE(clickedDuringRun);
    EXPECT_FALSE(loadEnabledDuringRun);
    // Only the Save dialog is shown during the run.
    std::vector<UiSeams::Shown::Kind> kinds;
    for (const auto& s : env.ui().shown())
        kinds.push_back(s.kind);
    EXPECT_EQ(kinds, std::vector<UiSeams::Shown::Kind>{UiSeams::Shown::Kind::SaveDialog});
}

// Rows 0 and 2 hold one ID, so each run makes one request. The bar ends at 3, the last row index
// plus one.
TEST_F(RowCheck, ASecondRunLooksEveryIdUpAgainAndStartsWithAFullBar) {
    answer("1100100000011", "{}");
    auto form = signedInWindowWith(bookWithIds({{0, "1100100000011"}, {2, "1100100000011"}}));
    form->StartButtonClick();
    EXPECT_EQ(form->pg->value(), 3);
    std::vector<int> positions;
    env.ui().onProcessEvents = [&] { positions.push_back(form->pg->value()); };
    form->StartButtonClick();
    EXPECT_EQ(server.requestCount(), 2u);
    // The second run sees the full bar of 3 at both row servings.
    EXPECT_EQ(positions, (std::vector<int>{3, 3}));
}

// Each run loads a new book of that many rows, all with one ID, and records the bar value at each
// row served.
TEST_F(RowCheck, TheBarIsFullAtTheEndOfEveryRunAndEmptyAndStillForASheetWithoutRows) {
    answer("1100100000011", "{}");
    auto form = signedInWindowWith(plat::Workbook::createDefault());
    std::vector<int> positions;
    env.ui().onProcessEvents = [&] { positions.push_back(form->pg->value()); };
    struct Run {
        int rows;
        std::vector<int> positions; // at each row served, all rows holding the same ID
    } runs[] = {
        {0, {}},
        {3, {1, 2, 3}},
        // Fewer rows than before: full from the first row.
        {2, {2, 2}},
        {0, {}},
        // After a sheet without rows the bar starts empty.
        {1, {1}},
    };
    int runNumber = 0;
    for (const Run& run : runs) {
        SCOPED_TRACE("run " + std::to_string(++runNumber) + " over " + std::to_string(run.rows) + " rows");
        std::vector<std::pair<int, std::string>> ids;
        for (int i = 0; i < run.rows; ++i)
            ids.emplace_back(i, "1100100000011");
        const QString file = env.path(QStringLiteral("run%1.xlsx").arg(runNumber));
        plat::saveWorkbook(*bookWithIds(ids), file.toStdString());
        env.ui().queueFileAnswer(file);
        form->cxButton3Click();
        positions.clear();
        form->StartButtonClick();
        EXPECT_EQ(positions, run.positions);
        // A QProgressBar whose minimum equals its maximum draws a busy indicator, so even an empty
        // run keeps a range.
        EXPECT_LT(form->pg->minimum(), form->pg->maximum()) << "a busy indicator";
        if (run.rows == 0) {
            EXPECT_EQ(form->pg->value(), form->pg->minimum());
        } else {
            EXPECT_EQ(form->pg->maximum(), run.rows);
            EXPECT_EQ(form->pg->value(), run.rows);
        }
    }
}

// Each way of closing uses a date column the storage has never held, starting at 20. The third
// row's answer raises, so exactly three requests go out and the fourth row is not handled.
TEST_F(RowCheck, CloseDuringARunWritesTheStorageAtOnceAndEndsTheProgramAfterTheRunWithItsDialogsShown) {
    answer("1100100000011", "{}");
    answer("1100100000028", "{}");
    answer("1100100000036", R"({"result":5})"); // raises: the run ends at this row, the next is not handled
    struct Way {
        const char* what;
        std::function<void(TMainForm&)> close;
    } ways[] = {
        {"Close", [](TMainForm& f) { QTest::mouseClick(f.Button1, Qt::LeftButton); }},
        {"the window's close box", [](TMainForm& f) { f.windowHandle()->close(); }},
    };
    // Each pass raises this before using it, so the passes pick 20 and 21.
    int dateColumn = 19;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        ++dateColumn; // a choice the storage did not hold before
        // Removing the ini file means any stored value must come from this pass.
        QFile::remove(env.iniPath());
        server.clearRequests();
        auto form = signedInWindowWith(bookWithIds(
            {{0, "1100100000011"}, {1, "1100100000028"}, {2, "1100100000036"}, {3, "1100100000044"}}));
        std::vector<std::string> events;
        bool visibleAfterClose = false;
        int storedDateColumnAtClose = -2;
        const QString saved = env.path("during-run.xlsx");
        QFile::remove(saved);
        auto storedDateColumn = [&] {
            return QSettings(env.iniPath(), QSettings::IniFormat)
                .value("MainForm/VaccineDate1ColumnCombobox.ItemIndex", -2)
                .toInt();
        };
        // On the first serving the window is closed and the storage is read at once. At later
        // servings a choice changes and Save runs, showing the window still works.
        env.ui().onProcessEvents = [&] {
            events.push_back("row served");
            if (events.size() == 1) {
                way.close(*form);
                events.push_back("close pressed");
                visibleAfterClose = form->isVisible();
                storedDateColumnAtClose = storedDateColumn();
            } else {
                // After Close the window works as in any run: a choice changes, Save Excel asks and reports.
                form->VaccineDate1ColumnCombobox->setItemIndex(dateColumn);
                env.ui().queueFileAnswer(saved);
                QTest::mouseClick(form->cxButton1, Qt::LeftButton);
            }
        };
        // Each dialog notes whether a modal loop was running while it showed.
        env.ui().onMessage = [&](const QString& text) {
            const std::string dialog = text == QStringLiteral("Done.") ? "Done." : "crash report";
            events.push_back(dialog + (apptest::modalLoopRuns() ? " (waits)" : " (gone at once)"));
        };
        // What the program leaves behind when it ends.
        QObject context;
        bool runEndedAtEnd = false;
        int storedDateColumnAtEnd = -2;
        // The context object ends the connection when it is destroyed at the end of each pass, so
        // the next pass does not fire it again.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] {
            events.push_back("program ends");
            runEndedAtEnd = form->StartButton->isEnabled() && !env.ui().busy() &&
                            form->StatusLabel->text().startsWith(QStringLiteral("Processing : 3 Row... : "));
            storedDateColumnAtEnd = storedDateColumn();
        });
        // Start is clicked from inside exec, so the run happens in the event loop that Close must
        // end.
        QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->StartButton, Qt::LeftButton); });
        QTimer guard;
        guard.setSingleShot(true);
        // If the program has not ended within 20 seconds, exit code 7 makes the exec check fail
        // instead of hanging.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(20000);
        env.ui().clearShown();

        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(visibleAfterClose) << "the window stays while the run goes on";
        // At close the storage holds the default index, written before the choice changed.
        EXPECT_EQ(storedDateColumnAtClose, form->VaccineDate1ColumnCombobox->defaultIndex())
            << "the storage is written when Close is pressed";
        EXPECT_EQ(events,
                  (std::vector<std::string>{"row served", "close pressed", "row served", "Done. (waits)",
                                            "crash report (waits)", "program ends"}));
        EXPECT_EQ(server.requestCount(), 3u);
        ASSERT_EQ(env.ui().crashReports().size(), 1u);
        EXPECT_TRUE(env.ui().crashReports()[0].where.contains("StartButtonClick"))
            << env.ui().crashReports()[0].where.toStdString();
        EXPECT_TRUE(QFile::exists(saved));
        EXPECT_TRUE(runEndedAtEnd);
        // The storage is written again when the program ends, holding the later choice.
        EXPECT_EQ(storedDateColumnAtEnd, dateColumn);
        EXPECT_FALSE(form->isVisible());
        // The hooks are cleared before the next pass.
        env.ui().reset();
    }
}

TEST_F(RowCheck, AnEmptySheetAndAnIdColumnWithoutAnIndexForOtherColumns) {
    auto form = signedInWindowWith(plat::Workbook::createDefault());
    form->StartButtonClick();
    // Nothing to do shows as an empty bar that stands still: a bar without a range would be a busy indicator.
    EXPECT_LT(form->pg->minimum(), form->pg->maximum());
    EXPECT_EQ(form->pg->value(), form->pg->minimum());
    // With no rows, the status shows 0 rows and 0 seconds.
    EXPECT_TRUE(form->StatusLabel->text().startsWith(QStringLiteral("Processing : 0 Row... : 0 Seconds : ")));

    // A non-ID column without an index: that cell is neither created nor written.
    answer("1100100000011", person(kPatient, {vaccination("A", "2021-01-01")}));
    auto book = bookWithIds({{0, "1100100000011"}});
    const QString file = env.path("one.xlsx");
    plat::saveWorkbook(*book, file.toStdString());
    env.ui().queueFileAnswer(file);
    form->cxButton3Click();
    // Index -1 leaves the first vaccine name with no column. Its cell is not created, while the
    // date and name are still written.
    form->VaccineName1ColumnCombobox->setItemIndex(-1);
    form->StartButtonClick();
    EXPECT_EQ(cellText(*form, 0, kVaccine[0]), "<none>");
    EXPECT_EQ(cellText(*form, 0, kDate[0]), "1 มกราคม 2564");
    EXPECT_EQ(cellText(*form, 0, kName), "นายสมชาย ใจดี");
}

TEST(RowCheckRoutines, ExtractDigitsAndYmdToDate) {
    // Only ASCII digits are kept, and every other character is dropped.
    EXPECT_EQ(ExtractDigits("1-1001 00000/02-8x"), "1100100000028");
    // The literal is split so that abc, which are hex digits, are not read into the \xE0 escape.
    EXPECT_EQ(ExtractDigits("\xF0\xE0"
                            "abc"),
              "");
    // Days counted as TDateTime, from 1899-12-30. Only yyyy-mm-dd with two-digit month and day,
    // optionally followed by a time, gives a date. Impossible dates, other forms, empty text and
    // year 0000 give 0.
    struct Case {
        std::string text;
        TDateTime expected;
    } cases[] = {
        {"2024-02-29", 45351}, {"2024-02-30", 0}, {"2024-13-01", 0}, {"2021-06-07T10:30:00", 44354},
        {"07/06/2021", 0},     {"", 0},           {"2021-6-7", 0},   {"0000-01-01", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(YMDToDate(c.text), c.expected);
    }
}

TEST(RowCheckRoutines, StatusLine) {
    plat::formatSettings() = plat::FormatSettings::english();
    // The second argument is milliseconds: 617400 gives 617 seconds, and 1234 / 617.4 rounds to 2
    // rps. The English settings give the thousands comma.
    EXPECT_EQ(RunStatusLine(1234, 617400), "Processing : 1,234 Row... : 617 Seconds : 2 rps.");
    // No rows and no elapsed time give 0 rps.
    EXPECT_EQ(RunStatusLine(0, 0), "Processing : 0 Row... : 0 Seconds : 0 rps.");
}

} // namespace
