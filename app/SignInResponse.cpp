#include "app/SignInResponse.h"

#include "platform/json/JsonValue.h"
#include "platform/text/CompactJwt.h"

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

bool decodesToJsonObject(std::string_view part) {
    const QByteArray decoded =
        QByteArray::fromBase64(QByteArray(part.data(), qsizetype(part.size())),
                               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The same JSON reading as every other answer of the services, its nesting limit included.
    const std::optional<plat::JsonValue> doc =
        plat::JsonValue::parse(std::string_view(decoded.constData(), std::size_t(decoded.size())));
    return doc && doc->isObject();
}

} // namespace

bool IsCompactJwt(const QString& text) {
    const QByteArray token = text.trimmed().toUtf8();
    const auto parts = plat::compactJwtParts(std::string_view(token.constData(), std::size_t(token.size())));
    if (!parts) return false;
    // A base64 group never ends with a single character.
    for (std::string_view part : *parts)
        if (part.empty() || part.size() % 4 == 1) return false;
    return decodesToJsonObject((*parts)[0]) && decodesToJsonObject((*parts)[1]);
}

bool IsSuccessful(const QString& response) {
    return MemoLength(response) > 500 && IsCompactJwt(response);
}

} // namespace SignInResponse
