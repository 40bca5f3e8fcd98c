// CTAP2 command codes, status codes and the other numbers of the standard.
#pragma once

#include <cstdint>

namespace simkey::ctap {

// An unscoped enum with a fixed one-byte type: the names convert to uint8_t without a cast.
enum Command : uint8_t {
    kMakeCredential = 0x01,
    kGetAssertion = 0x02,
    kGetInfo = 0x04,
    kClientPin = 0x06,
    kReset = 0x07,
    kGetNextAssertion = 0x08,
    kBioEnrollment = 0x09,
    kCredentialManagement = 0x0A,
    kSelection = 0x0B,
    kConfig = 0x0D,
    // CTAP2 leaves 0x40 to 0xBF to vendors; the preview forms of two commands that later got
    // standard numbers sit in that range.
    kBioEnrollmentPreview = 0x40,
    kCredentialManagementPreview = 0x41,
    // The key's own enrolment requests, without pinUvAuthParam.
    kBioEnrollmentNoToken = 0xB0,
};

// Separate from the command numbers, so equal values do not clash: 0x40 is a command above and a
// status here.
enum Status : uint8_t {
    kOk = 0x00,
    kErrInvalidCommand = 0x01,
    kErrInvalidParameter = 0x02,
    kErrInvalidLength = 0x03,
    kErrInvalidSeq = 0x04,
    kErrTimeout = 0x05,
    kErrChannelBusy = 0x06,
    kErrLockRequired = 0x0A,
    kErrInvalidChannel = 0x0B,
    kErrCborUnexpectedType = 0x11,
    kErrInvalidCbor = 0x12,
    kErrMissingParameter = 0x14,
    kErrLimitExceeded = 0x15,
    kErrCredentialExcluded = 0x19,
    kErrProcessing = 0x21,
    kErrInvalidCredential = 0x22,
    kErrUserActionPending = 0x23,
    kErrOperationPending = 0x24,
    kErrNoOperations = 0x25,
    kErrUnsupportedAlgorithm = 0x26,
    kErrOperationDenied = 0x27,
    kErrKeyStoreFull = 0x28,
    kErrUnsupportedOption = 0x2B,
    kErrInvalidOption = 0x2C,
    kErrKeepaliveCancel = 0x2D,
    kErrNoCredentials = 0x2E,
    kErrUserActionTimeout = 0x2F,
    kErrNotAllowed = 0x30,
    kErrPinInvalid = 0x31,
    kErrPinBlocked = 0x32,
    kErrPinAuthInvalid = 0x33,
    kErrPinAuthBlocked = 0x34,
    kErrPinNotSet = 0x35,
    kErrPuatRequired = 0x36,
    kErrPinPolicyViolation = 0x37,
    kErrRequestTooLarge = 0x39,
    kErrActionTimeout = 0x3A,
    kErrUpRequired = 0x3B,
    kErrUvBlocked = 0x3C,
    kErrIntegrityFailure = 0x3D,
    kErrInvalidSubcommand = 0x3E,
    kErrUvInvalid = 0x3F,
    kErrUnauthorizedPermission = 0x40,
    kErrOther = 0x7F,
};

// One bit each, so a token can hold several: 0x03 allows both making credentials and getting
// assertions.
enum Permission : uint8_t {
    kPermMakeCredential = 0x01,
    kPermGetAssertion = 0x02,
    kPermCredentialManagement = 0x04,
    kPermBioEnrollment = 0x08,
    kPermLargeBlobWrite = 0x10,
    kPermAuthenticatorConfig = 0x20,
};

// authenticatorData flags
constexpr uint8_t kFlagUserPresent = 0x01;
// Bit 2, not bit 1; the flags are combined with OR into a single byte.
constexpr uint8_t kFlagUserVerified = 0x04;
constexpr uint8_t kFlagAttestedData = 0x40;

// COSE algorithm numbers are negative, hence the signed type. CBOR stores -7 as the single byte
// 0x26.
constexpr int64_t kCoseEs256 = -7;
constexpr int64_t kCoseEcdhEsHkdf256 = -25;

}  // namespace simkey::ctap
