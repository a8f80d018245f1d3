#pragma once

#include <QIcon>

namespace tarvik {

// The program icon, drawn rather than shipped as a bitmap so that every size
// is sharp: a card with its contact chip and three masked PIN digits.
QIcon ProgramIcon();

// One size of it, for the installed icon file.
QPixmap ProgramIconPixmap(int size);

}  // namespace tarvik
