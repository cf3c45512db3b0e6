// The corporate and the telecom SMS gateways.

#include "service_client/HLXKoraRTCUnit.h"

#include "platform/datetime/FormatDateTime.h"
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXEncryptionUtil.h"
#include "service_client/RealtimeFrame.h"
#include "service_client/RequestTickClock.h"
#include "service_client/ServiceSettings.h"

#include <pugixml.hpp>

#include <string>

namespace {

// Renders pugixml's indented output in the gateway's layout: every line ends with CR LF, and an empty
// element closes with "/>" directly after its name. pugixml never writes a CR of its own and escapes '>'
// in character data, so a CR can only come from a value (kept as a character reference, so that the
// gateway's parser does not fold it into a line break) and " />" only from an empty element.
class GatewayLayoutWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override {
        const char* p = static_cast<const char*>(data);
        for (size_t i = 0; i < size; ++i) {
            if (p[i] == '\r')
                m_text += "&#13;";
            else if (p[i] == '\n')
                m_text += "\r\n";
            else
                m_text.push_back(p[i]);
        }
    }
    std::string text() const { return plat::replaceAll(m_text, " />", "/>"); }

private:
    std::string m_text;
};

void addTextElement(pugi::xml_node parent, const char* name, const std::string& value) {
    pugi::xml_node node = parent.append_child(name);
    // No text node for an empty value, so the element renders as "<name/>".
    if (!value.empty()) node.text().set(value.c_str());
}

} // namespace

std::string BuildCorpSMSRequest(int aTransactionID, const std::string& aMessage,
                                const std::vector<std::string>& aPhoneList) {
    if (aPhoneList.empty()) return {};

    const std::string tid = std::to_string(aTransactionID);
    const std::string key = plat::lowerAscii(MD5HexA(plat::toAnsi(aPhoneList.front()) + tid));
    const std::string sendTime = plat::FormatDateTime("dd/mm/yyyy hh:nn", plat::Now());

    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "tis-620";
    pugi::xml_node root = doc.append_child("corpsms_request");
    addTextElement(root, "key", key);
    addTextElement(root, "header", "null");
    addTextElement(root, "sender", "CorpSMS");
    addTextElement(root, "mtype", "T");
    addTextElement(root, "msg", aMessage);
    addTextElement(root, "tid", tid);
    addTextElement(root, "sendtime", sendTime);
    pugi::xml_node recipients = root.append_child("recipients");
    for (const std::string& phone : aPhoneList)
        addTextElement(recipients, "msisdn", phone);

    GatewayLayoutWriter writer;
    doc.save(writer, "\t", pugi::format_indent, pugi::encoding_utf8);
    return writer.text();
}

std::string THLXKoraRTC::PostINETSMS(int aTransactionID, const std::string& aMessage,
                                     const std::vector<std::string>& aPhoneList) {
    const ServiceSettings& settings = ServiceSettings::current();
    // Without its credential the gateway would only refuse the message, and it would have been sent anyway.
    if (!settings.readyFor(ServiceNeed::CorpSms, "THLXKoraRTC.PostINETSMS")) return {};
    const std::string path = "/CorporateSMS_API/APIReceiver";
    plat::LogMessage("THLXKoraRTC.PostINETSMS : " + settings.CorpSmsHost + " : " + path + " : ");
    return RunRealtimeFrame({.method = "POST",
                             .host = settings.CorpSmsHost,
                             .port = settings.CorpSmsPort,
                             .useSSL = true,
                             .path = path,
                             .info = {{"data", BuildCorpSMSRequest(aTransactionID, aMessage, aPhoneList)},
                                      {"content-type", "application/x-www-form-urlencoded"},
                                      {"basic-authorize", settings.CorpSmsCredential}},
                             .tickClock = RequestTickClock()});
}

std::string THLXKoraRTC::SendTOTSMS(int, const std::string& aMessage,
                                    const std::vector<std::string>& aPhoneList) {
    const ServiceSettings& settings = ServiceSettings::current();
    if (!aPhoneList.empty() && !settings.readyFor(ServiceNeed::TelecomSms, "THLXKoraRTC.SendTOTSMS"))
        return {};
    // The gateway reads the sender name as Windows-874 bytes.
    const std::string sender = plat::urlEncode(plat::toAnsi(settings.TelecomSender));
    const std::string text = plat::urlEncode(aMessage);
    for (const std::string& phone : aPhoneList) {
        // The account values are encoded too: a raw '#' in the password would start a URI fragment, and
        // servers cut the request there, losing the number and the text.
        const std::string path = "/user=" + plat::urlEncode(settings.TelecomUser) +
                                 "&password=" + plat::urlEncode(settings.TelecomPassword) +
                                 "&phonenumber=" + plat::urlEncode(phone) + "&sender=" + sender +
                                 "&text=" + text;
        // The gateway's answer is not reported to the caller.
        GetHttpsAPIService(settings.TelecomSmsHost, settings.TelecomSmsPort, path, "", true);
    }
    return {};
}
