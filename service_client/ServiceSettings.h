#pragma once
// The client's fixed settings, read from "service.ini" beside the executable: the hosts of the services,
// the immunization service's port, an extra CA file to trust, and the keys and passwords the client
// needs. The build places a template with the production values next to the executable; tests point
// the hosts at loopback. A host, key or password that the file lacks (or leaves empty) stays empty, and so
// does the immunization service's port: the requests that need it are not sent (see ServiceNeed), and the
// program says so at start-up where the window needs it. A file that is not UTF-8 text gives no values.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// What a group of requests needs of the settings.
enum class ServiceNeed {
    KoraSignIn,       // token by user name and password: [Kora] Host, Port, HmacKey
    KoraCitizenToken, // token by citizen ID: [Kora] Host, Port, CidHashSuffix
    Kora,             // public key, history look-up, nationality table: [Kora] Host, Port
    Identity,         // identity verification: [Identity] Host
    CorpSms,          // corporate SMS gateway: [CorpSMS] Host, Credential
    TelecomSms,       // telecom SMS gateway: [TelecomSMS] Host, User, Password, Sender
};

struct ServiceSettings {
    // [Kora]
    std::string KoraHost;
    std::string KoraPort;      // no default: the file names it
    std::string HmacKey;       // the password hash key
    std::string CidHashSuffix; // appended to a citizen ID before it is hashed
    // [TLS]
    std::string CAFile; // trusted in addition to the system CAs; empty: system CAs only
    // [Identity]
    std::string IdentityHost;
    std::string IdentityPort = "443";
    // [CorpSMS]
    std::string CorpSmsHost;
    std::string CorpSmsPort = "443";
    std::string CorpSmsCredential;
    // [TelecomSMS]
    std::string TelecomSmsHost;
    std::string TelecomSmsPort = "443";
    std::string TelecomUser;
    std::string TelecomPassword;
    std::string TelecomSender; // UTF-8; sent as its Windows-874 bytes

    // Where the values came from: the file, whether it was there and whether it was UTF-8 text. Settings
    // made in code have no file.
    std::string FilePath;
    bool FileMissing = false;
    bool FileNotUtf8 = false;

    // The keys the needs require that have no value, as "[Section] Key", in the file's order.
    std::vector<std::string> missingKeys(std::initializer_list<ServiceNeed> needs) const;
    // For the user and the log: which file lacks which keys, or that the file is not there or not UTF-8
    // text; empty when the needs are met. Names keys only, never values.
    std::string problemText(std::initializer_list<ServiceNeed> needs) const;
    std::string problemText(ServiceNeed need) const { return problemText({need}); }
    // True when the need is met; otherwise logs, as an error, that the operation's request is not sent and
    // why.
    bool readyFor(ServiceNeed need, std::string_view operation) const;

    // Path of service.ini beside the running executable.
    static std::string defaultPath();
    // Missing keys keep the defaults above.
    static ServiceSettings load(const std::string& path);

    // The settings in force: loaded from defaultPath() on first use unless set before.
    static const ServiceSettings& current();
    static void setCurrent(const ServiceSettings& settings);
};
