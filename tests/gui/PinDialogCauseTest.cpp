// The PIN dialog, offscreen, on the real stack: a run that fails for a known
// cause (a refused PKCS#11 module, a PC/SC service that went away) shows it as
// a line under the failure text in the same message box, although the run
// itself works on a worker thread; a reader list that stays empty says why in
// the status line (no service, or a service without readers).
// clang-format off
// Before Qt: the token state has a member named "slots", a keyword to Qt.
#include "support/TestTokenSetup.h"
// clang-format on

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MessageBoxPresser.h"
#include "PinDialog.h"
#include "pcsc/PcscCause.h"
#include "settings/Settings.h"
#include "support/PcscTestStack.h"

namespace tarvik::test {
namespace {

constexpr const char* kTokenAtr = "3B A7 00 40 18 80 65 A2 09 01 03 52";  // gclib.dll only

void TypePins(const CPinDialog& d, const char* first, const char* fresh, const char* again) {
    qobject_cast<QLineEdit*>(d.Control(kIdFirstPin))->setText(first);
    qobject_cast<QLineEdit*>(d.Control(kIdNewPin))->setText(fresh);
    qobject_cast<QLineEdit*>(d.Control(kIdRepeatedPin))->setText(again);
}

bool StackWithoutReaders() {
    const char* value = std::getenv("TARVIK_STACK_NO_READER");
    return value != nullptr && std::string(value) == "1";
}

QString StatusLine(const CPinDialog& d) {
    return qobject_cast<QLabel*>(d.Control(kIdStatus))->text();
}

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

    CPinDialog d([&] { return std::vector<ListedReader>{{token.Reader(), true}}; });
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    auto* readers = qobject_cast<ReaderComboBox*>(d.Control(kIdReaders));
    readers->Refill();
    readers->setCurrentIndex(0);
    TypePins(d, "1234", "5678", "5678");

    MessageBoxPresser boxes;
    QSignalSpy finished(&d, &CPinDialog::runFinished);
    qobject_cast<QPushButton*>(d.Control(kIdConfirm))->click();
    ASSERT_TRUE(finished.wait(30000));

    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0].toStdString(),
              "Greska - Nema odgovarajuce biblioteke DLL-a\n"
              "Biblioteka PKCS#11 " +
                  module + " se ne ucitava: direktorijum " + open +
                  " mogu da menjaju i drugi korisnici.");
    SetCurrentSettings(Settings{});
    unsetenv("TARVIK_TESTTOKEN_STATE");
    std::filesystem::remove_all(dir);
}

// A pcscd without readers: the list stays empty, and the status line says so
// with the fix; nothing goes into the list and no message box covers it. A run
// on a reader that has gone names the same cause under its failure.
TEST(PinDialogOnTheStack, StatusLineNamesAServiceWithoutReaders) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    if (!StackWithoutReaders()) GTEST_SKIP() << "needs a stack without readers";
    CPinDialog d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    auto* readers = qobject_cast<ReaderComboBox*>(d.Control(kIdReaders));
    MessageBoxPresser boxes;
    readers->showPopup();
    EXPECT_EQ(readers->count(), 0);
    EXPECT_EQ(StatusLine(d).toStdString(), PcscCauseText(PcscCause::kNoReader));
    QTest::qWait(100);
    EXPECT_TRUE(boxes.texts.isEmpty());

    // A reader chosen while it was there, gone by the time of the run: the
    // run's failure keeps its PC/SC code and names the cause under it.
    CPinDialog stale([] { return std::vector<ListedReader>{{PcscStack::ReaderName(0), true}}; });
    stale.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stale));
    qobject_cast<ReaderComboBox*>(stale.Control(kIdReaders))->Refill();
    TypePins(stale, "1234", "5678", "5678");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stale.IsRunning(); }, 10000));
    QSignalSpy finished(&stale, &CPinDialog::runFinished);
    qobject_cast<QPushButton*>(stale.Control(kIdConfirm))->click();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0].toStdString(),
              std::string("Greska - Greska u radu sa PCSC funkcijama\n") +
                  PcscCauseText(PcscCause::kNoReader));
}

// The service stops under a chosen reader: the run fails with its PC/SC code
// and the cause under it; the next look at the list says the same in the
// status line, where a refill that lists readers would clear it again.
TEST(PinDialogOnTheStack, StoppedServiceAfterARunAndInTheStatusLine) {
    if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
    if (StackWithoutReaders()) GTEST_SKIP() << "needs a stack with its readers";
    SimulatedCard card(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"), 1);
    CPinDialog d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    auto* readers = qobject_cast<ReaderComboBox*>(d.Control(kIdReaders));
    readers->showPopup();
    readers->hidePopup();
    ASSERT_EQ(readers->SelectedReader(), card.Reader());  // the only card
    EXPECT_EQ(StatusLine(d), QString());
    TypePins(d, "1234", "5678", "5678");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.IsRunning(); }, 10000));

    ASSERT_TRUE(PcscStack::StopPcscd());
    MessageBoxPresser boxes;
    QSignalSpy finished(&d, &CPinDialog::runFinished);
    qobject_cast<QPushButton*>(d.Control(kIdConfirm))->click();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0].toStdString(),
              std::string("Greska - Greska u radu sa PCSC funkcijama\n") +
                  PcscCauseText(PcscCause::kServiceUnreachable));
    EXPECT_EQ(StatusLine(d), QString());  // the run's progress line is gone

    readers->showPopup();
    EXPECT_EQ(readers->count(), 0);
    EXPECT_EQ(readers->SelectedReader(), "");
    EXPECT_EQ(StatusLine(d).toStdString(), PcscCauseText(PcscCause::kServiceUnreachable));
    QTest::qWait(100);
    EXPECT_EQ(boxes.texts.size(), 1);
}

}  // namespace
}  // namespace tarvik::test

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
