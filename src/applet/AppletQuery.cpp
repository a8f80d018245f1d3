#include "applet/AppletQuery.h"

#include <PCSC/pcsclite.h>

#include "applet/AppletCard.h"
#include "applet/AppletSession.h"
#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik {

namespace {

// A count the card will not give is simply not known: the card may predate
// the command, and a failed read must not stand in the way of a run.
std::optional<std::uint8_t> TriesOf(AppletDevice& device, PinKind kind) {
    try {
        return device.GetRemainingTries(kind);
    } catch (const SecurityException&) {
        return std::nullopt;
    }
}

}  // namespace

ResultCode QueryAppletCard(bool withFormat, AppletQueryResult& result) {
    result = AppletQueryResult{};
    AppletDevice* device = SharedAppletDevice();
    if (device == nullptr) return kCardInitFailed;
    ResultCode code = kSuccess;
    try {
        OpenAppletSession();
        result.serial = RememberedSerial();
        if (withFormat) {
            try {
                VerifyAppletFormat(*device);
            } catch (const SecurityException& e) {
                result.format = e.GetCode();
            }
        }
        result.userTries = TriesOf(*device, kUserPin);
        result.adminTries = TriesOf(*device, kAdminPin);
    } catch (const SecurityException& e) {
        code = e.GetCode();
        // Read before the applet refused its SELECT: still worth showing.
        result.serial = RememberedSerial();
    }
    try {
        device->Connection().Disconnect(SCARD_LEAVE_CARD);
    } catch (const SecurityException&) {
        // Nothing was changed on the card; a failing disconnect changes no answer.
    }
    return code;
}

}  // namespace tarvik
