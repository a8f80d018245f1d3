#pragma once

#include <string>

namespace tarvik {

enum class MessageIcon {
    None,         // a plain box: a refused request or a failed card operation
    Information,  // success
    Warning,      // the new PIN is, or may be, in effect although something failed
};

// A message box as a front end shows it: the text and the icon, always with a
// single OK button.
struct UserMessage {
    std::string text;
    MessageIcon icon = MessageIcon::None;
    // After a failed card operation, the line naming its cause when a lower
    // layer knew one (errors/FailureCause.h); empty otherwise. The dialog shows
    // it under the text, the command line after the code line.
    std::string cause = {};
};

// What the PIN operation runs need from a front end. The Qt dialog, the command
// line and the tests each implement it, so the runs are written only once.
// Texts are UTF-8 (in practice plain ASCII: every text of the program is).
class PinView {
public:
    virtual ~PinView() = default;

    // The progress line under the PIN fields; the empty text clears it.
    virtual void SetStatusText(const std::string& text) = 0;
    // Wait cursor on (true) or the normal cursor back (false).
    virtual void SetBusy(bool busy) = 0;
    // A message the user must acknowledge (OK button), with its icon.
    virtual void ShowMessage(const UserMessage& message) = 0;
    // Before a PIN is sent that the card may take as its last try: the warning,
    // then a yes/no question whose default is no. True only for an explicit
    // yes; a front end that cannot ask keeps the default, and no PIN is sent.
    virtual bool AskToGoOn(const std::string& /*warning*/) { return false; }
};

}  // namespace tarvik
