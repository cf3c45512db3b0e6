#pragma once
// The client's fixed settings, read from "service.ini" beside the executable: the hosts of the services,
// the immunization service's port, an extra CA file to trust, and the keys and passwords the client
// needs. The build places a template with the production values next to the executable; tests point
// the hosts at loopback. A host, key or password that the file lacks (or leaves empty) stays empty: the
// requests that need it are not sent (see ServiceNeed), and the program says so at start-up.

#include <string>
#include <string_view>
#include <vector>

// What a group of requests needs of the settings.
enum class ServiceNeed {
    KoraSignIn,       // token by user name and password: [Kora] Host, HmacKey
    KoraCitizenToken, // token by citizen ID: [Kora] Host, CidHashSuffix
    Kora,             // public key, history look-up, nationality table: [Kora] Host
    Identity,         // identity verification: [Identity] Host
    CorpSms,          // corporate SMS gateway: [CorpSMS] Host, Credential
    TelecomSms,       // telecom SMS gateway: [TelecomSMS] Host, User, Password, Sender
};

struct ServiceSettings {
    // [Kora]
    std::string KoraHost;
    std::string KoraPort = "443";
    std::string HmacKey;        // the password hash key
    std::string CidHashSuffix;  // appended to a citizen ID before it is hashed
    // [TLS]
    std::string CAFile;         // trusted in addition to the system CAs; empty: system CAs only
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

    // Where the values came from: the file, and whether it was there. Settings made in code have no file.
    std::string FilePath;
    bool FileMissing = false;

    // The keys the need requires that have no value, as "[Section] Key", in the file's order.
    std::vector<std::string> missingKeys(ServiceNeed need) const;
    // The same over every need.
    std::vector<std::string> missingKeys() const;
    // For the user and the log: which file lacks which keys, or that the file is not there; empty when the
    // need (or, without one, every need) is met. Names keys only, never values.
    std::string problemText(ServiceNeed need) const;
    std::string problemText() const;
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
