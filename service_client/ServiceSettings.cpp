#include "service_client/ServiceSettings.h"

#include "platform/log/MainLog.h"
#include "platform/text/IniFile.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::mutex g_mutex;
const ServiceSettings* g_current = nullptr;
// Every settings object ever in force stays alive, so a reference handed out earlier never dangles.
std::vector<std::unique_ptr<const ServiceSettings>> g_all;
} // namespace

std::string ServiceSettings::defaultPath() {
    return plat::ExecutableDir() + "/service.ini";
}

ServiceSettings ServiceSettings::load(const std::string& path) {
    const plat::IniFile ini = plat::IniFile::load(path);
    ServiceSettings s;
    auto read = [&](std::string& field, const char* section, const char* key) {
        if (ini.has(section, key)) field = ini.value(section, key);
    };
    read(s.KoraHost, "Kora", "Host");
    read(s.KoraPort, "Kora", "Port");
    read(s.HmacKey, "Kora", "HmacKey");
    read(s.CidHashSuffix, "Kora", "CidHashSuffix");
    read(s.CAFile, "TLS", "CAFile");
    read(s.IdentityHost, "Identity", "Host");
    read(s.IdentityPort, "Identity", "Port");
    read(s.CorpSmsHost, "CorpSMS", "Host");
    read(s.CorpSmsPort, "CorpSMS", "Port");
    read(s.CorpSmsCredential, "CorpSMS", "Credential");
    read(s.TelecomSmsHost, "TelecomSMS", "Host");
    read(s.TelecomSmsPort, "TelecomSMS", "Port");
    read(s.TelecomUser, "TelecomSMS", "User");
    read(s.TelecomPassword, "TelecomSMS", "Password");
    read(s.TelecomSender, "TelecomSMS", "Sender");
    s.FilePath = path;
    s.FileMissing = !std::ifstream(path).good();
    s.FileNotUtf8 = !ini.utf8();
    return s;
}

namespace {

struct RequiredKey {
    const char* name; // as the file writes it
    std::string ServiceSettings::*field;
    std::vector<ServiceNeed> neededBy;
};

// In the file's order.
const std::vector<RequiredKey>& requiredKeys() {
    using N = ServiceNeed;
    static const std::vector<RequiredKey> keys = {
        {"[Kora] Host", &ServiceSettings::KoraHost, {N::KoraSignIn, N::KoraCitizenToken, N::Kora}},
        {"[Kora] Port", &ServiceSettings::KoraPort, {N::KoraSignIn, N::KoraCitizenToken, N::Kora}},
        {"[Kora] HmacKey", &ServiceSettings::HmacKey, {N::KoraSignIn}},
        {"[Kora] CidHashSuffix", &ServiceSettings::CidHashSuffix, {N::KoraCitizenToken}},
        {"[Identity] Host", &ServiceSettings::IdentityHost, {N::Identity}},
        {"[CorpSMS] Host", &ServiceSettings::CorpSmsHost, {N::CorpSms}},
        {"[CorpSMS] Credential", &ServiceSettings::CorpSmsCredential, {N::CorpSms}},
        {"[TelecomSMS] Host", &ServiceSettings::TelecomSmsHost, {N::TelecomSms}},
        {"[TelecomSMS] User", &ServiceSettings::TelecomUser, {N::TelecomSms}},
        {"[TelecomSMS] Password", &ServiceSettings::TelecomPassword, {N::TelecomSms}},
        {"[TelecomSMS] Sender", &ServiceSettings::TelecomSender, {N::TelecomSms}},
    };
    return keys;
}

std::string problemOf(const ServiceSettings& s, const std::vector<std::string>& missing) {
    if (missing.empty()) return {};
    std::string keys;
    for (const std::string& k : missing)
        keys += (keys.empty() ? "" : ", ") + k;
    const std::string file =
        s.FilePath.empty() ? std::string("service.ini") : "service.ini (" + s.FilePath + ")";
    if (s.FileMissing)
        return "The settings file " + file + " was not found or cannot be read: there is no value for " +
               keys + ".";
    if (s.FileNotUtf8)
        return "The settings file " + file +
               " is not UTF-8 text, so none of its values is read: it must be saved as UTF-8.";
    return "The settings file " + file + " has no value for " + keys + ".";
}

} // namespace

std::vector<std::string> ServiceSettings::missingKeys(std::initializer_list<ServiceNeed> needs) const {
    std::vector<std::string> out;
    for (const RequiredKey& k : requiredKeys()) {
        const bool needed = std::any_of(needs.begin(), needs.end(), [&](ServiceNeed need) {
            return std::find(k.neededBy.begin(), k.neededBy.end(), need) != k.neededBy.end();
        });
        if (needed && (this->*k.field).empty()) out.push_back(k.name);
    }
    return out;
}
std::string ServiceSettings::problemText(std::initializer_list<ServiceNeed> needs) const {
    return problemOf(*this, missingKeys(needs));
}

bool ServiceSettings::readyFor(ServiceNeed need, std::string_view operation) const {
    const std::string problem = problemText(need);
    if (problem.empty()) return true;
    plat::LogError(std::string(operation) + " : not sent. " + problem);
    return false;
}

const ServiceSettings& ServiceSettings::current() {
    std::lock_guard lock(g_mutex);
    if (!g_current) {
        g_all.push_back(std::make_unique<const ServiceSettings>(load(defaultPath())));
        g_current = g_all.back().get();
    }
    return *g_current;
}

void ServiceSettings::setCurrent(const ServiceSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_all.push_back(std::make_unique<const ServiceSettings>(settings));
    g_current = g_all.back().get();
}
