#pragma once

// The catalogue's codes that the program returns, each under one name. A name
// can only be given to a code that has a Serbian text: CatalogueCode() stops
// the compilation otherwise, so no code a user can meet shows "Nedokumentovana
// greska" by a slip. Our own codes are in errors/ResultCode.h.

#include "errors/ResultCode.h"
#include "errors/SerbianMessageTable.h"

namespace tarvik {

namespace detail {

// Never defined and never called: reaching it while a name is compiled stops
// the compilation, with this name in the message.
void NameGivenToACodeWithoutSerbianText();

consteval ResultCode CatalogueCode(ResultCode code) {
    for (const MessageEntry& entry : kSerbianMessages) {
        if (entry.code == code) return code;
    }
    NameGivenToACodeWithoutSerbianText();
    return code;
}

}  // namespace detail

// ---- cards, readers and the PC/SC service ------------------------------------

inline constexpr ResultCode kCardAbsent = detail::CatalogueCode(1);
inline constexpr ResultCode kNoReaders = detail::CatalogueCode(210);
inline constexpr ResultCode kReaderNotFound = detail::CatalogueCode(255);
inline constexpr ResultCode kCardNotFound = detail::CatalogueCode(260);
inline constexpr ResultCode kChoiceCancelled = detail::CatalogueCode(261);
inline constexpr ResultCode kReaderOrdinalWrong = detail::CatalogueCode(262);
inline constexpr ResultCode kPcscFailed = detail::CatalogueCode(263);
inline constexpr ResultCode kReaderInfoFailed = detail::CatalogueCode(606);
// An answer longer than its buffer, or without its status word.
inline constexpr ResultCode kAnswerSizeWrong = detail::CatalogueCode(381);
// Data read from the card that do not fit together or what they must hold.
inline constexpr ResultCode kInconsistentCardData = detail::CatalogueCode(215);
// A length the caller gave is outside what the operation takes.
inline constexpr ResultCode kBadLengths = detail::CatalogueCode(67);
// The ATR is not in the card table, so no backend serves the card.
inline constexpr ResultCode kUnknownCardType = detail::CatalogueCode(322);
// A step the card's kind does not have (a token step asked of an applet card).
inline constexpr ResultCode kNotImplemented = detail::CatalogueCode(370);

// ---- opening a card: module, session, serial ---------------------------------

inline constexpr ResultCode kModuleNotLoaded = detail::CatalogueCode(2);
inline constexpr ResultCode kModuleEntryMissing = detail::CatalogueCode(3);
// Also what the card connection gives when used unconnected.
inline constexpr ResultCode kFunctionListFailed = detail::CatalogueCode(4);
inline constexpr ResultCode kCardInitFailed = detail::CatalogueCode(5);
inline constexpr ResultCode kTokenInfoFailed = detail::CatalogueCode(7);
inline constexpr ResultCode kSessionOpenFailed = detail::CatalogueCode(8);
inline constexpr ResultCode kOtherCardSerial = detail::CatalogueCode(9);
inline constexpr ResultCode kSerialReadFailed = detail::CatalogueCode(38);
inline constexpr ResultCode kSessionCloseFailed = detail::CatalogueCode(130);
inline constexpr ResultCode kFinalizeFailed = detail::CatalogueCode(131);
inline constexpr ResultCode kLogoutFailed = detail::CatalogueCode(135);
inline constexpr ResultCode kNoModuleForCard = detail::CatalogueCode(151);
inline constexpr ResultCode kTokenNotRecognized = detail::CatalogueCode(152);
// An exception escaped the module.
inline constexpr ResultCode kExceptionOccurred = detail::CatalogueCode(205);

// ---- card objects ---------------------------------------------------------------

inline constexpr ResultCode kFindInitFailed = detail::CatalogueCode(10);
inline constexpr ResultCode kFindFailed = detail::CatalogueCode(11);
inline constexpr ResultCode kFindFinalFailed = detail::CatalogueCode(12);
inline constexpr ResultCode kObjectNotFound = detail::CatalogueCode(13);
inline constexpr ResultCode kObjectReadFailed = detail::CatalogueCode(14);
inline constexpr ResultCode kObjectWriteFailed = detail::CatalogueCode(15);
inline constexpr ResultCode kObjectCreateFailed = detail::CatalogueCode(16);
inline constexpr ResultCode kUnknownObject = detail::CatalogueCode(19);

// The issuer format: the card signature over the serial and the issuer's key.
inline constexpr ResultCode kCardSignatureNotFound = detail::CatalogueCode(40);
inline constexpr ResultCode kCardSignatureReadFailed = detail::CatalogueCode(41);
inline constexpr ResultCode kIssuerKeyNotFound = detail::CatalogueCode(42);
inline constexpr ResultCode kIssuerKeyReadFailed = detail::CatalogueCode(43);
inline constexpr ResultCode kCardSignatureInvalid = detail::CatalogueCode(44);
// The same text as kCardSignatureReadFailed: the signature read for the PIN
// record, and the applet's signature block.
inline constexpr ResultCode kSignatureReadFailed = detail::CatalogueCode(48);
inline constexpr ResultCode kCardSignatureWriteFailed = detail::CatalogueCode(95);
inline constexpr ResultCode kIssuerKeyWriteFailed = detail::CatalogueCode(96);

// The PIN record (the catalogue's "public hash") and its private twin.
inline constexpr ResultCode kPinRecordReadFailed = detail::CatalogueCode(47);
inline constexpr ResultCode kPinRecordNotFound = detail::CatalogueCode(76);
inline constexpr ResultCode kPinRecordWriteFailed = detail::CatalogueCode(94);
inline constexpr ResultCode kPinRecordBadParameter = detail::CatalogueCode(140);
inline constexpr ResultCode kPrivateHashReadFailed = detail::CatalogueCode(53);
inline constexpr ResultCode kPrivateHashNotFound = detail::CatalogueCode(77);
inline constexpr ResultCode kPrivateHashWriteFailed = detail::CatalogueCode(103);

// Keys and certificates (objects the PIN operations never change).
inline constexpr ResultCode kPrivateKeyReadFailed = detail::CatalogueCode(49);
inline constexpr ResultCode kSymmetricKeyReadFailed = detail::CatalogueCode(50);
inline constexpr ResultCode kPublicKeyReadFailed = detail::CatalogueCode(51);
inline constexpr ResultCode kCertificateReadFailed = detail::CatalogueCode(52);
inline constexpr ResultCode kPrivateKeyWriteFailed = detail::CatalogueCode(97);
inline constexpr ResultCode kSymmetricKeyWriteFailed = detail::CatalogueCode(98);
inline constexpr ResultCode kPublicKeyWriteFailed = detail::CatalogueCode(99);
inline constexpr ResultCode kCertificateWriteFailed = detail::CatalogueCode(101);
inline constexpr ResultCode kPrivateKeyNotFound = detail::CatalogueCode(165);
inline constexpr ResultCode kPublicKeyNotFound = detail::CatalogueCode(170);
inline constexpr ResultCode kSecondCertificateWriteFailed = detail::CatalogueCode(233);
inline constexpr ResultCode kSecondCertificateReadFailed = detail::CatalogueCode(234);
inline constexpr ResultCode kFirstCertificateNotFound = detail::CatalogueCode(270);
inline constexpr ResultCode kSecondCertificateNotFound = detail::CatalogueCode(271);
inline constexpr ResultCode kDocumentTypeWriteFailed = detail::CatalogueCode(316);

// A data object whose size breaks its kind's rule.
inline constexpr ResultCode kHashObjectSizeWrong = detail::CatalogueCode(20);
inline constexpr ResultCode kCardSignatureSizeWrong = detail::CatalogueCode(21);
inline constexpr ResultCode kPublicHashSizeWrong = detail::CatalogueCode(25);
inline constexpr ResultCode kPrivateHashSizeWrong = detail::CatalogueCode(26);
inline constexpr ResultCode kSignatureSizeWrong = detail::CatalogueCode(27);
inline constexpr ResultCode kCertificateSizeWrong = detail::CatalogueCode(190);
inline constexpr ResultCode kIlluminationDataSizeWrong = detail::CatalogueCode(244);
inline constexpr ResultCode kPublicCardDataSizeWrong = detail::CatalogueCode(247);
inline constexpr ResultCode kPrivateCardDataSizeWrong = detail::CatalogueCode(265);
inline constexpr ResultCode kUserNameSizeWrong = detail::CatalogueCode(292);
inline constexpr ResultCode kPasswordSizeWrong = detail::CatalogueCode(293);
inline constexpr ResultCode kPhotoSizeWrong = detail::CatalogueCode(298);
inline constexpr ResultCode kDomainNameSizeWrong = detail::CatalogueCode(305);
inline constexpr ResultCode kDomainUserSizeWrong = detail::CatalogueCode(306);
inline constexpr ResultCode kDomainPasswordSizeWrong = detail::CatalogueCode(307);
inline constexpr ResultCode kDocumentTypeSizeWrong = detail::CatalogueCode(308);

// ---- PINs -------------------------------------------------------------------------

inline constexpr ResultCode kUserPinBlocked = detail::CatalogueCode(60);
inline constexpr ResultCode kUserPinOneTryLeft = detail::CatalogueCode(61);
inline constexpr ResultCode kUserPinTwoTriesLeft = detail::CatalogueCode(62);
inline constexpr ResultCode kUserPinSetFailed = detail::CatalogueCode(68);
inline constexpr ResultCode kAdminPinSetFailed = detail::CatalogueCode(71);
// The catalogue's text speaks of the Admin PIN; the applet card has always
// reported a refused user PIN with it.
inline constexpr ResultCode kAppletUserPinSetFailed = detail::CatalogueCode(72);
inline constexpr ResultCode kUserPinInitFailed = detail::CatalogueCode(110);
inline constexpr ResultCode kAdminPinBlocked = detail::CatalogueCode(120);
inline constexpr ResultCode kAdminPinOneTryLeft = detail::CatalogueCode(121);
inline constexpr ResultCode kAdminPinTwoTriesLeft = detail::CatalogueCode(122);

// ---- codes of the card format without a text ----------------------------------
// Size and access failures of objects no PIN operation reaches; the catalogue
// has no text for them, and a user who met one would read the default text.

inline constexpr ResultCode kShortPublicDataSizeWrong = 28;
inline constexpr ResultCode kPersonalDataWriteFailed = 240;
inline constexpr ResultCode kPersonalDataReadFailed = 241;
inline constexpr ResultCode kApObjectSizeWrong = 543;

}  // namespace tarvik
