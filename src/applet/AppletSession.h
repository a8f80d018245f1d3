#pragma once

#include <string>

#include "applet/AppletDevice.h"

namespace tarvik {

// The one applet device of the process, shared by every applet backend object
// and alive while at least one exists (see AppletCard). Null when none exists.
AppletDevice* SharedAppletDevice();
int AppletInstanceCount();

// Serial of the first applet card seen since the last release; empty when none.
const std::string& RememberedSerial();
// For the facade; refuses (returns false) a text longer than 16 characters.
bool SetRememberedSerial(const std::string& serial);

// Start of every applet PIN operation: reads the serial (9 when it is not the
// remembered card), then connects and selects the applet. The connection stays
// connected until the operation disconnects it.
void OpenAppletSession();

// The facade's release of the card: forget the serial, the reader and the caches.
void ReleaseAppletCard();

// Used by the backend objects' constructors and destructors.
void AcquireSharedAppletDevice();
void ReleaseSharedAppletDevice();

}  // namespace tarvik
