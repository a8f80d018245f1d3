#pragma once

#include <string>

namespace tarvik {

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
    // A message the user must acknowledge (OK button). information = true shows
    // the information icon (success), false a plain box (check or card failure).
    virtual void ShowMessage(const std::string& text, bool information) = 0;
};

}  // namespace tarvik
