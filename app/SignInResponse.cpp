#include "app/SignInResponse.h"

#include "platform/json/JsonValue.h"

#include <QByteArray>
#include <QStringList>

namespace SignInResponse {

QString ToMemoText(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            out += QStringLiteral("\r\n");
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (c == u'\n') {
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out;
}

int MemoLength(const QString& text) {
    return int(ToMemoText(text).size());
}

namespace {

bool isBase64UrlPart(QStringView part) {
    if (part.isEmpty()) return false;
    for (QChar c : part) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
                        u == u'-' || u == u'_';
        if (!ok) return false;
    }
    // A base64 group never ends with a single character.
    return part.size() % 4 != 1;
}

bool decodesToJsonObject(QStringView part) {
    const QByteArray decoded = QByteArray::fromBase64(part.toLatin1(), QByteArray::Base64UrlEncoding |
                                                                           QByteArray::OmitTrailingEquals);
    // The same JSON reading as every other answer of the services, its nesting limit included.
    const std::optional<plat::JsonValue> doc =
        plat::JsonValue::parse(std::string_view(decoded.constData(), std::size_t(decoded.size())));
    return doc && doc->isObject();
}

} // namespace

bool IsCompactJwt(const QString& text) {
    const QString token = text.trimmed();
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3) return false;
    for (const QString& part : parts)
        if (!isBase64UrlPart(part)) return false;
    return decodesToJsonObject(parts[0]) && decodesToJsonObject(parts[1]);
}

bool IsSuccessful(const QString& response) {
    return MemoLength(response) > 500 && IsCompactJwt(response);
}

} // namespace SignInResponse
