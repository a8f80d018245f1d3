/*
 * Keeps one AppletDevice for the process, made by the first acquire and destroyed when releases
 * bring the count to zero. Alongside it sits the serial of the card the current run of operations
 * began with. OpenAppletSession reads the serial and adopts it, dropping the caches, when none is
 * remembered. It refuses a different card, then selects the applet. ReleaseAppletCard clears that
 * serial.
 */
#include "applet/AppletSession.h"

#include <memory>

#include "errors/CatalogueCodes.h"
#include "errors/SecurityException.h"

namespace tarvik {

namespace {

// Process-wide and unguarded: every card operation runs on the one UI thread.
std::unique_ptr<AppletDevice> g_device;
int g_instances = 0;
std::string g_rememberedSerial;

AppletDevice& Device() {
    if (!g_device) throw CardException(kCardInitFailed, "NO APPLET DEVICE");
    return *g_device;
}

}  // namespace

AppletDevice* SharedAppletDevice() { return g_device.get(); }
int AppletInstanceCount() { return g_instances; }

const std::string& RememberedSerial() { return g_rememberedSerial; }

bool SetRememberedSerial(const std::string& serial) {
    // ReadCardSerial yields exactly 16 digits, so a longer text could never match a card.
    if (serial.size() > 16) return false;
    g_rememberedSerial = serial;
    return true;
}

void AcquireSharedAppletDevice() {
    ++g_instances;
    if (!g_device) g_device = std::make_unique<AppletDevice>();
}

void ReleaseSharedAppletDevice() {
    // Extra releases clamp the count at zero instead of letting it go negative.
    if (--g_instances <= 0) {
        g_instances = 0;
        g_device.reset();
    }
}

void OpenAppletSession() {
    AppletDevice& device = Device();
    const std::string serial = device.ReadCardSerial();
    if (g_rememberedSerial.empty()) {
        g_rememberedSerial = serial;
        device.ForgetCachedObjects();
    }
    if (serial != g_rememberedSerial)
        throw CardException(kOtherCardSerial, "ANOTHER CARD SERIAL NUMBER");
    device.SelectApplet();
}

void ReleaseAppletCard() {
    g_rememberedSerial.clear();
    if (g_device) {
        g_device->Connection().ClearReaderName();
        g_device->ForgetCachedObjects();
    }
}

}  // namespace tarvik
