// Token claims: GetJWTPayLoad and the three token requests that return claims, against the loopback stand-in.
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXEncryptionUtil.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "tests/service_client/GatewaySettingsScope.h"
#include "tests/service_client/JwtTestTokens.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace std::chrono_literals;

namespace {

const std::string kKey = "s3cret-key";
const std::string kClaims = R"({"sub":"1234567890123","name":"สมชาย ใจดี","exp":1})";
const std::string kClaimsReadable =
    "{\r\n\t\"sub\": \"1234567890123\",\r\n\t\"name\": \"สมชาย ใจดี\",\r\n\t\"exp\": 1\r\n}";

// The readable layout as one log line shows it: its line breaks written as the escapes \r and \n.
const std::string kClaimsReadableLogged =
    "{\\r\\n\t\"sub\": \"1234567890123\",\\r\\n\t\"name\": \"สมชาย ใจดี\",\\r\\n\t\"exp\": 1\\r\\n}";

std::vector<std::string> errorLines(const plat::LogCapture& log) {
    std::vector<std::string> out;
    for (const plat::LogLine& l : log.lines())
        if (l.level == plat::LogLine::Level::Error) out.push_back(l.text);
    return out;
}

// The decoding lock is free and a good token decodes again.
void expectLockReleased() {
    ASSERT_TRUE(KoraJWTDecodingLock().try_lock());
    KoraJWTDecodingLock().unlock();
    EXPECT_EQ(THLXKoraRTC::GetJWTPayLoad(kKey, test::hmacToken("HS256", kClaims, kKey)), kClaimsReadable);
}

class KoraClaims : public ::testing::Test {
protected:
    test::HttpsStandIn server;
    test::GatewaySettingsScope settings{server};
    plat::LogCapture log;
};

} // namespace

TEST_F(KoraClaims, GetJWTPayLoadGivesVerifiedClaimsOrAnEmptyObject) {
    struct Case {
        const char* what;
        std::string key;
        std::function<std::string()> token;
        std::string result;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"HS256, right key",
         kKey,
         [] { return test::hmacToken("HS256", kClaims, kKey); },
         kClaimsReadable,
         {}},
        {"HS256, wrong key",
         kKey,
         [] { return test::hmacToken("HS256", kClaims, "wrong"); },
         "{}",
         {"JWT Error : invalid signature"}},
        {"RS256, PEM public key",
         test::rsaPublicKeyPem(),
         [] { return test::rsaToken(kClaims); },
         kClaimsReadable,
         {}},
        {"HS256 signed with the PEM text",
         test::rsaPublicKeyPem(),
         [] { return test::hmacToken("HS256", kClaims, test::rsaPublicKeyPem()); },
         "{}",
         {"JWT Error : algorithm HS256 does not fit the key (a public key allows RS256/384/512 and "
          "ES256/384/512 "
          "only)"}},
        {"none",
         kKey,
         [] { return test::noneToken(kClaims); },
         "{}",
         {"JWT Error : algorithm \"none\" is not accepted"}},
        {"three parts that do not decode", kKey, [] { return std::string("abc.def.ghi"); }, "{}", {}},
        {"five parts",
         kKey,
         [] { return std::string("a.b.c.d.e"); },
         "{}",
         {"JWT Error : Compact Serialization appears to be a JWE Token wich is not (yet) supported"}},
        {"empty", kKey, [] { return std::string(); }, "{}", {"JWT Error : Malformed Compact Serialization"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const std::string result = THLXKoraRTC::GetJWTPayLoad(c.key, c.token());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errorLines(log), c.errors);
        EXPECT_EQ(log.withPrefix("THLXKoraRTC.GetJWTPayLoad>"),
                  std::vector<std::string>{"THLXKoraRTC.GetJWTPayLoad>" +
                                           (c.result == kClaimsReadable ? kClaimsReadableLogged : c.result)});
        expectLockReleased();
    }
}

namespace {

enum class Form { First, Second, Cid };

struct Outputs {
    plat::JsonValue result;
    std::string statusCode = "kept code";
    std::string message = "kept message";
    std::string token = "kept token";
};

Outputs callForm(Form form, const std::string& key) {
    Outputs o;
    switch (form) {
    case Form::First:
        o.result =
            THLXKoraRTC::GetKoraAuthorizationPayload("user", "pw", "10666", key, o.statusCode, o.message);
        break;
    case Form::Second:
        o.result = THLXKoraRTC::GetKoraAuthorizationPayload("user", "pw", "10666", key, o.statusCode,
                                                            o.message, o.token);
        break;
    case Form::Cid:
        o.result = THLXKoraRTC::GetKoraAuthorizationPayloadCID("1234567890123", "10666", key, o.statusCode,
                                                               o.message, o.token);
        break;
    }
    return o;
}

const char* formName(Form f) {
    return f == Form::First ? "first form" : f == Form::Second ? "second form" : "CID form";
}

} // namespace

TEST_F(KoraClaims, TokenRequestsPassOnStatusReportsAndReturnTheClaims) {
    const std::string token = test::hmacToken("HS256", kClaims, kKey);
    struct Case {
        const char* what;
        std::string answer;
        std::string statusCode; // expected; "kept code" when not written
        std::string message;
        bool claims;             // the result holds kClaims
        std::string stageError;  // error line of the second and CID forms ("" for none)
        std::string decodeError; // "JWT Error : ..." line ("" for none)
    };
    const std::vector<Case> cases = {
        {"a token", token, "kept code", "kept message", true, "", ""},
        {"a status report with a numeric code", R"({"code":401,"message":"รหัสผ่านไม่ถูกต้อง"})", "401",
         "รหัสผ่านไม่ถูกต้อง", false, "", "JWT Error : Malformed Compact Serialization"},
        {"other capitals", R"({"Code":"E12","MESSAGE":"Locked"})", "E12", "Locked", false, "",
         "JWT Error : Malformed Compact Serialization"},
        {"code without message", R"({"code":1})", "kept code", "kept message", false, "",
         "JWT Error : Malformed Compact Serialization"},
        {"message without code", R"({"message":"m"})", "kept code", "kept message", false, "",
         "JWT Error : Malformed Compact Serialization"},
        {"null message", R"({"code":5,"message":null})", "5", "kept message", false,
         "Could not convert variant of type (Null) into type (String)",
         "JWT Error : Malformed Compact Serialization"},
        {"null code", R"({"code":null,"message":"m"})", "kept code", "kept message", false,
         "Could not convert variant of type (Null) into type (String)",
         "JWT Error : Malformed Compact Serialization"},
        {"an array", R"([{"code":1,"message":"m"}])", "kept code", "kept message", false, "",
         "JWT Error : Malformed Compact Serialization"},
        {"JSON null", "null", "kept code", "kept message", false, "",
         "JWT Error : Malformed Compact Serialization"},
        {"a JSON string", R"("code message")", "kept code", "kept message", false,
         "Invalid variant operation", "JWT Error : Malformed Compact Serialization"},
        {"a number", "42", "kept code", "kept message", false, "Invalid variant operation",
         "JWT Error : Malformed Compact Serialization"},
        {"an empty answer", "", "kept code", "kept message", false, "",
         "JWT Error : Malformed Compact Serialization"},
    };
    for (const Case& c : cases) {
        for (Form form : {Form::First, Form::Second, Form::Cid}) {
            SCOPED_TRACE(std::string(c.what) + ", " + formName(form));
            server.reply("GET", "/token", {.body = c.answer});
            log.clear();
            const Outputs o = callForm(form, kKey);
            EXPECT_EQ(o.statusCode, c.statusCode);
            EXPECT_EQ(o.message, c.message);
            EXPECT_EQ(o.result.toJson(), c.claims ? kClaims : "{}");
            EXPECT_EQ(o.token, form == Form::First ? "kept token" : c.answer);

            std::vector<std::string> errors;
            if (form != Form::First && !c.stageError.empty()) errors.push_back(c.stageError);
            if (!c.decodeError.empty()) errors.push_back(c.decodeError);
            EXPECT_EQ(errorLines(log), errors);
            EXPECT_EQ(log.withPrefix("token : "),
                      std::vector<std::string>{"token : " + (c.claims ? std::string("***") : c.answer)});
            expectLockReleased();
        }
    }
}

TEST_F(KoraClaims, RequestsCarryTheEncodedValuesAndNoSecretReachesTheLog) {
    server.reply("GET", "/token", {.body = "x"});
    std::string code, message, token;
    const std::string app = "&app=" + plat::urlEncode(plat::ExecutableFileName());

    THLXKoraRTC::GetKoraAuthorizationPayload("สม ชาย~", "  pass word\t", "10 6&6", kKey, code, message);
    THLXKoraRTC::GetKoraAuthorizationPayload("user", "pass word", "10666", kKey, code, message, token);
    THLXKoraRTC::GetKoraAuthorizationPayloadCID("1234567890123", "10666", kKey, code, message, token);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string hash = KoraPasswordHash("pass word");
    EXPECT_EQ(requests[0].target,
              "/token?Action=get_kora_access_token&user=%E0%B8%AA%E0%B8%A1+%E0%B8%8A%E0%B8%B2%E0%B8%A2%7E"
              "&password_hash=" +
                  hash + "&hospital_code=10+6%266" + app);
    EXPECT_EQ(requests[1].target, "/token?Action=get_kora_access_token&user=user&password_hash=" + hash +
                                      "&hospital_code=10666" + app);
    EXPECT_EQ(requests[2].target, "/token?Action=get_kora_access_token_cid&cid=1234567890123&password_hash=" +
                                      MD5Hex("1234567890123:QELT-VR:%&913~+?") + "&hospital_code=10666" +
                                      app);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_FALSE(r.hasHeader("Authorization"));
    }
    // The first form goes through the realtime client, the others through the simple client.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json;charset=utf-8");

    EXPECT_EQ(
        log.withPrefix("Generate password hash for : "),
        (std::vector<std::string>{"Generate password hash for : ***", "Generate password hash for : ***",
                                  "Generate password hash for : 1234567890123"}));
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
        EXPECT_EQ(line.find(hash), std::string::npos) << line;
    }
}

TEST_F(KoraClaims, HostAndPortOverridesReplaceTheSettings) {
    ServiceSettings s = ServiceSettings::current();
    s.KoraHost = "kora.invalid";
    s.KoraPort = "1";
    ServiceSettings::setCurrent(s);
    SetKoraHostOverride("127.0.0.1");
    SetKoraPortOverride(server.portText());
    server.reply("GET", "/token", {.body = test::hmacToken("HS256", kClaims, kKey)});
    std::string code, message, token;
    const plat::JsonValue first =
        THLXKoraRTC::GetKoraAuthorizationPayload("u", "p", "h", kKey, code, message);
    const plat::JsonValue cid =
        THLXKoraRTC::GetKoraAuthorizationPayloadCID("1", "h", kKey, code, message, token);
    SetKoraHostOverride("");
    SetKoraPortOverride("");
    EXPECT_EQ(first.toJson(), kClaims);
    EXPECT_EQ(cid.toJson(), kClaims);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1");
}

TEST_F(KoraClaims, NoAnswerKeepsTheOutputsAndGivesAnEmptyDocument) {
    // A refused connection: the simple client gives up at once.
    server.stop();
    for (Form form : {Form::Second, Form::Cid}) {
        SCOPED_TRACE(formName(form));
        log.clear();
        const Outputs o = callForm(form, kKey);
        EXPECT_EQ(o.statusCode, "kept code");
        EXPECT_EQ(o.message, "kept message");
        EXPECT_EQ(o.token, "");
        EXPECT_EQ(o.result.toJson(), "{}");
        EXPECT_EQ(errorLines(log), std::vector<std::string>{"JWT Error : Malformed Compact Serialization"});
        expectLockReleased();
    }
}

TEST_F(KoraClaims, FirstFormWithoutAnswerReturnsAfterTheRealtimeWait) {
    server.reply("GET", "/token", {.neverAnswer = true});
    const auto start = std::chrono::steady_clock::now();
    const Outputs o = callForm(Form::First, kKey);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(o.statusCode, "kept code");
    EXPECT_EQ(o.message, "kept message");
    EXPECT_EQ(o.result.toJson(), "{}");
    EXPECT_EQ(errorLines(log), std::vector<std::string>{"JWT Error : Malformed Compact Serialization"});
    EXPECT_EQ(log.withPrefix("token : "), std::vector<std::string>{"token : "});
    expectLockReleased();
}
