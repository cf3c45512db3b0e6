#pragma once
// THLXKoraRTC: the system's client of its web services. Never instantiated: every operation is a static
// member, and what the unit keeps lives in the unit (below). Text is UTF-8 in std::string; a byte string
// (plat::RawByteString) is a std::string of raw bytes.

#include "platform/http/RtcHttpClient.h"
#include "platform/json/JsonValue.h"
#include "platform/text/Utf8.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

class THLXKoraRTC {
public:
    THLXKoraRTC() = delete;

    // Handlers of the realtime request frame; run on the realtime client's worker thread.
    static void onConnect(plat::RtcHttpClient& Sender);
    static void onConnectFail(plat::RtcHttpClient& Sender);
    static void onConnectError(plat::RtcHttpClient& Sender, const std::exception& E);
    static void onDataIn(plat::RtcHttpClient& Sender);
    static void onDataOut(plat::RtcHttpClient& Sender);
    static void RTCDataRequestOnBeginRequest(plat::RtcHttpClient& Sender);
    static void RtcDataRequestDataReceived(plat::RtcHttpClient& Sender);

    static std::string GetHttpsAPIService(const std::string& aServer, const std::string& aPort,
                                          const std::string& aPath, const std::string& aJWT, bool aUseSSL);
    static std::string GetHttpsAPIServiceWithHTTPClient(plat::RtcHttpClient& RtcHttpClient1,
                                                        plat::RtcDataRequest& RtcDataRequest1,
                                                        const std::string& aPath, const std::string& aJWT);
    static std::string PostKORAImmunizationData(const std::string& aServer, const std::string& aPort,
                                                const std::string& aPath, const std::string& aJSON,
                                                const std::string& aJWT, bool aUseSSL);
    static plat::RawByteString
    GetSimpleHTTPMormotWithContentType(const std::string& aServer, const std::string& aPort,
                                       const std::string& aPath, const plat::RawByteString& aJSON,
                                       const plat::RawByteString& aJWT,
                                       const plat::RawByteString& aContentType, bool aUseSSL);
    static std::string PostSimpleHTTPMormot(const plat::RawByteString& aServer,
                                            const plat::RawByteString& aPort,
                                            const plat::RawByteString& aPath,
                                            const plat::RawByteString& aJSON, const plat::RawByteString& aJWT,
                                            bool aUseSSL);
    static std::string GetSimpleHTTPMormot(const plat::RawByteString& aServer,
                                           const plat::RawByteString& aPort, const plat::RawByteString& aPath,
                                           const plat::RawByteString& aJWT, bool aUseSSL);
    // The same request, also giving the answer's HTTP status: 0 when no answer arrived or none was sent.
    static std::string GetSimpleHTTPMormot(const plat::RawByteString& aServer,
                                           const plat::RawByteString& aPort, const plat::RawByteString& aPath,
                                           const plat::RawByteString& aJWT, bool aUseSSL, int& aStatusCode);
    static plat::RawByteString
    PostSimpleHTTPMormotWithContentType(const plat::RawByteString& aServer, const plat::RawByteString& aPort,
                                        const plat::RawByteString& aPath, const plat::RawByteString& aJSON,
                                        const plat::RawByteString& aJWT,
                                        const plat::RawByteString& aContentType, bool aUseSSL);
    static std::string GetKoraAuthorizationToken(const std::string& aUserName, const std::string& aPassword,
                                                 const std::string& aHospitalCode, const std::string& aKey);
    static plat::JsonValue GetKoraAuthorizationPayload(const std::string& aUserName,
                                                       const std::string& aPassword,
                                                       const std::string& aHospitalCode,
                                                       const std::string& aKey, std::string& aStatusCode,
                                                       std::string& aMessage);
    static plat::JsonValue GetKoraAuthorizationPayload(const std::string& aUserName,
                                                       const std::string& aPassword,
                                                       const std::string& aHospitalCode,
                                                       const std::string& aKey, std::string& aStatusCode,
                                                       std::string& aMessage, std::string& aToken);
    static plat::JsonValue GetKoraAuthorizationPayloadCID(const std::string& aCID,
                                                          const std::string& aHospitalCode,
                                                          const std::string& aKey, std::string& aStatusCode,
                                                          std::string& aMessage, std::string& aToken);
    static std::string GetKoraAuthorizationPublicKey();
    static std::string GetJWTPayLoad(const std::string& aKey, const std::string& aJWT);
    static std::string GetDGAToken(const std::string& ConsumerSecret, const std::string& ConsumerKey,
                                   const std::string& AgentID);
    static std::string
    GetDGACIDLaserVerificationResult(const std::string& CitizenID, const std::string& FirstName,
                                     const std::string& LastName, const std::string& BirthDate,
                                     const std::string& LaserID, const std::string& ConsumerKey,
                                     const std::string& DGAToken);
    static std::string GetDGAPersonalProfileResult(const std::string& aMode, const std::string& CitizenID,
                                                   const std::string& ConsumerKey,
                                                   const std::string& DGAToken);
    static std::string PostINETSMS(int aTransactionID, const std::string& aMessage,
                                   const std::vector<std::string>& aPhoneList);
    static std::string SendTOTSMS(int aTransactionID, const std::string& aMessage,
                                  const std::vector<std::string>& aPhoneList);
};

// ---- the unit's state, shared by the whole process ----

// The JWT-decoding lock: held while token claims are decoded.
std::mutex& KoraJWTDecodingLock();

// Host and port overrides: empty unless set; where an operation reads one, a non-empty value replaces the
// default (the immunization service's host, or "443").
std::string KoraHostOverride();
std::string KoraPortOverride();
void SetKoraHostOverride(const std::string& host);
void SetKoraPortOverride(const std::string& port);

// The TLS choice of the token-claims requests.
inline constexpr bool KoraUseSSL = true;

// Bytes received and sent over all realtime connections of the process.
std::uint64_t KoraBytesReceived();
std::uint64_t KoraBytesSent();

// The password hash sent as "password_hash": HMAC-SHA256 (key: service.ini HmacKey) of the password with
// the bytes 0x00-0x20 trimmed at both ends, taken as its Windows-874 bytes; 64 upper-case hex digits.
std::string KoraPasswordHash(const std::string& aPassword);

// The XML request document of the corporate SMS gateway for a transaction id, a message and the phone
// numbers (send time: the current local time); empty text when the list is empty.
std::string BuildCorpSMSRequest(int aTransactionID, const std::string& aMessage,
                                const std::vector<std::string>& aPhoneList);
