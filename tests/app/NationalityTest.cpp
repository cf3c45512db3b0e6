// The nationality lookup load into the window's two data sets, against the loopback stand-in.

#include "app/MainFormUnit.h"
#include "platform/json/JsonValue.h"
#include "service_client/ServiceSettings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

namespace {

// The only target these tests answer; the first test also checks that the form asks for exactly
// this path and query.
const char* kPath = "/api/LookupTable?table_name=nationality";

class Nationality : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceSettings s;
        s.KoraHost = "localhost";
        s.KoraPort = server.portText();
        s.CAFile = test::HttpsStandIn::caFile();
        ServiceSettings::setCurrent(s);
        form = std::make_unique<TMainForm>();
    }
    // The second test calls this once per case before each show, so each show meets the body of
    // its own case.
    void answer(test::Reply reply) { server.reply("GET", kPath, std::move(reply)); }

    // Members are destroyed in reverse order, so the form goes first, then the server, then the
    // window environment.
    apptest::WindowEnvironment env;
    test::HttpsStandIn server;
    std::unique_ptr<TMainForm> form;
};

TEST_F(Nationality, LoadsTheTableOnceAndLeavesOneNewRecordToFillIn) {
    // The key is written "Result" here and "result" in the next test, and both reach the table
    // parsing.
    answer({.body = R"({"Result":[{"code":"099","name":"ไทย","active":true},)"
                    R"({"code":"048","name":"Myanmar","active":false}]})"});
    // Showing the tab is what triggers the lookup load.
    form->cxTabSheet3Show();
    ASSERT_TRUE(form->NationalityCDS.active());
    EXPECT_EQ(form->NationalityCDS.recordCount(), 2u);
    // Fields follow the keys of a record in their order: string values give Text, and true/false
    // gives Boolean.
    const std::vector<plat::FieldDef> fields{{"code", plat::FieldType::Text},
                                             {"name", plat::FieldType::Text},
                                             {"active", plat::FieldType::Boolean}};
    EXPECT_EQ(form->NationalityCDS.fields(), fields);
    // first() moves to the first array element, so its name is the one compared.
    form->NationalityCDS.first();
    EXPECT_EQ(form->NationalityCDS.fieldValue("name").text(), "ไทย");

    // SearchCDS gets the same fields but no stored records. It is left in Insert state, so its
    // single pending record has all fields null.
    EXPECT_EQ(form->SearchCDS.fields(), fields);
    EXPECT_EQ(form->SearchCDS.recordCount(), 0u);
    EXPECT_EQ(form->SearchCDS.state(), plat::DataSetState::Insert);
    EXPECT_TRUE(form->SearchCDS.fieldValue("code").isNull());

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.target, kPath);
    // The lookup goes out without an Authorization header, unlike the row check's requests, which
    // carry the bearer token.
    EXPECT_FALSE(request.hasHeader("Authorization"));

    // The table is active after the first show, so this show makes no request.
    form->cxTabSheet3Show();
    EXPECT_EQ(server.requestCount(), 1u); // already loaded: no second request
}

TEST_F(Nationality, AnswersWithoutATableLeaveBothDataSetsAsTheyWereAndTryAgainLater) {
    // Which exception, if any, a case expects from the show.
    enum Raises { Nothing, NoFields, NoText };
    struct Case {
        const char* name;
        std::string body;
        Raises raises;
    } cases[] = {
        {"empty array", R"({"result":[]})", NoFields}, // a data set without fields cannot be made
        {"null result", R"({"result":null})", NoText}, // null has no text form
        {"no result", R"({"table":[{"a":1}]})", Nothing},
        {"not JSON", "<html>Service Unavailable</html>", Nothing},
        // Nested far deeper than any real answer: not JSON either.
        {"400000 levels", R"({"result":[)" + std::string(400000, '[') + std::string(400000, ']') + "]}",
         Nothing},
        {"one level past the limit",
         R"({"result":[{"a":)" + std::string(plat::kJsonMaxDepth - 2, '[') +
             std::string(plat::kJsonMaxDepth - 2, ']') + "}]}",
         Nothing},
        {"empty body", "", Nothing},
    };
    // For example, the "one level past the limit" body nests an object, an array, an object, and
    // then kJsonMaxDepth - 2 arrays. Its deepest array therefore sits at kJsonMaxDepth + 1 levels.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer({.body = c.body});
        // An empty array and a null result raise out of the show. The other answers are swallowed,
        // and all of them end inactive.
        switch (c.raises) {
        case NoFields:
            EXPECT_THROW(form->cxTabSheet3Show(), plat::EDataSetError);
            break;
        case NoText:
            EXPECT_THROW(form->cxTabSheet3Show(), plat::EVariantTypeCastError);
            break;
        case Nothing:
            EXPECT_NO_THROW(form->cxTabSheet3Show());
            break;
        }
        // A failed load leaves both data sets inactive, so the table does not count as loaded.
        EXPECT_FALSE(form->NationalityCDS.active());
        EXPECT_FALSE(form->SearchCDS.active());
        // Because nothing was loaded, every show makes one new request, and the count rises by
        // exactly one per case.
        EXPECT_EQ(server.requestCount(), ++requests); // each call asks again
    }
}

TEST_F(Nationality, NoAnswerWithinTheWaitChangesNothing) {
    answer({.neverAnswer = true});
    form->cxTabSheet3Show();
    EXPECT_FALSE(form->NationalityCDS.active());
    // The server is stopped while the form still exists, before fixture teardown.
    server.stop();
}

} // namespace
