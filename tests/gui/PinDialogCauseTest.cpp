// The PIN dialog, offscreen, on the real stack: a run on a token card whose
// PKCS#11 module is refused shows the cause as a line under the failure text
// in the same message box, although the run itself works on a worker thread.
// clang-format off
// Before Qt: the token state has a member named "slots", a keyword to Qt.
#include "support/TestTokenSetup.h"
// clang-format on

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PinDialog.h"
#include "settings/Settings.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {
namespace {

constexpr const char* kTokenAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";  // gclib.dll only

TEST(PinDialogOnTheStack, FailureCauseIsALineUnderTheFailureText) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    const std::string dir = PcscStack::Directory() + "/dialog";
    const std::string open = dir + "/open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const std::string module = open + "/gclib.so";
    std::filesystem::copy_file(TARVIK_TESTTOKEN_MODULE, module);
    setenv("TARVIK_TESTTOKEN_STATE", (dir + "/token").c_str(), 1);
    PrepareTestToken(dir + "/token", TARVIK_TESTTOKEN_MODULE, TARVIK_TOKEN_PREPARE, "1234",
                     "12345678");
    Settings settings;
    settings.modulePaths["gclib.dll"] = module;
    SetCurrentSettings(settings);
    SimulatedCard token(FixedCardFile(kTokenAtr), 1);

    CPinDialog d([&] { return std::vector<std::string>{token.Reader()}; });
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    auto* readers = qobject_cast<ReaderComboBox*>(d.Control(kIdReaders));
    readers->Refill();
    readers->setCurrentIndex(0);
    qobject_cast<QLineEdit*>(d.Control(kIdFirstPin))->setText("1234");
    qobject_cast<QLineEdit*>(d.Control(kIdNewPin))->setText("5678");
    qobject_cast<QLineEdit*>(d.Control(kIdRepeatedPin))->setText("5678");

    // Answers each message box as a user pressing OK, keeping its text.
    QStringList seen;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        seen.append(box->text());
        box->button(QMessageBox::Ok)->click();
    });
    answerer.start(10);
    QSignalSpy finished(&d, &CPinDialog::runFinished);
    qobject_cast<QPushButton*>(d.Control(kIdConfirm))->click();
    ASSERT_TRUE(finished.wait(30000));

    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].toStdString(),
              "Greska - Nema odgovarajuce biblioteke DLL-a\n"
              "Biblioteka PKCS#11 " +
                  module + " se ne ucitava: direktorijum " + open +
                  " mogu da menjaju i drugi korisnici.");
    SetCurrentSettings(Settings{});
    unsetenv("TARVIK_TESTTOKEN_STATE");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::test

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
