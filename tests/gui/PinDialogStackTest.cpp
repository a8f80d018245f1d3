// The PIN dialog, offscreen, on simulated applet cards in the private PC/SC
// stack: the reader a refill chooses, the tries it shows, the question before
// a last try (answered through the dialog's answer hook), nothing sent for a
// used-up PIN or a non-ASCII new PIN, and the PIN fields it empties after a run.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "MessageBoxPresser.h"
#include "PinDialog.h"
#include "support/CardFiles.h"
#include "support/PcscTestStack.h"

using tarvik::CPinDialog;
using tarvik::ReaderComboBox;
using namespace tarvik::test;

namespace {

QLineEdit* Field(const CPinDialog& d, int id) { return qobject_cast<QLineEdit*>(d.Control(id)); }
QString Tries(const CPinDialog& d) {
    return qobject_cast<QLabel*>(d.Control(tarvik::kIdTries))->text();
}

// A freshly issued card (user PIN 1234, admin PIN 12345678); extra lines
// override its state (user_tries = 1, ...).
std::string CardFile(const std::string& extra = "") {
    static int counter = 0;
    const std::string path = PcscStack::Directory() + "/gui-card-" + std::to_string(counter++);
    if (!PrepareAppletCard(TARVIK_CARDSIM, path, "1234", "12345678", "mpjlslevg",
                           AppletPassword("1234")))
        return {};
    std::ofstream(path, std::ios::app) << extra;
    return path;
}

bool SentVerify(const SimulatedCard& card) {
    const auto log = card.ApduLog();
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& apdu) { return apdu.rfind("D022", 0) == 0; });
}

}  // namespace

class PinDialogStackTest : public QObject {
    Q_OBJECT

private:
    // Shows the dialog with the reader of the card chosen and waits until the
    // tries read from the card are shown.
    bool Ready(CPinDialog& d, const SimulatedCard& card, const QString& tries) {
        d.show();
        if (!QTest::qWaitForWindowExposed(&d)) return false;
        auto* combo = qobject_cast<ReaderComboBox*>(d.Control(tarvik::kIdReaders));
        combo->Refill();
        const int index = combo->findText(QString::fromStdString(card.Reader()));
        if (index < 0) return false;
        combo->setCurrentIndex(index);
        return QTest::qWaitFor([&] { return Tries(d) == tries; }, 10000);
    }
    static void Type(CPinDialog& d, const char* first, const char* fresh, const char* again) {
        Field(d, 1003)->setText(QString::fromUtf8(first));
        Field(d, 1004)->setText(QString::fromUtf8(fresh));
        Field(d, 1005)->setText(QString::fromUtf8(again));
    }

private slots:
    void initTestCase() {
        if (!PcscStack::Available()) QSKIP(PcscStack::kNotAvailable);
    }

    // Success empties the three fields and puts the focus in the first: a
    // second Enter meets the request check, and the card hears nothing more.
    void successEmptiesTheFieldsAndASecondEnterSendsNothing() {
        const std::string file = CardFile();
        SimulatedCard& card = CardInReader(file);
        CPinDialog d;
        QVERIFY(Ready(d, card, "Preostalo pokusaja: 3"));
        MessageBoxPresser ok;
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        Type(d, "1234", "5678", "5678");
        QTest::keyClick(Field(d, 1005), Qt::Key_Return);
        QVERIFY(finished.wait(20000));
        QTRY_COMPARE(ok.texts, QStringList{"User Pin kod je uspesno promenjen"});
        QCOMPARE(CardValue(file, "user_pin"), Hex("5678"));
        for (int id : {1003, 1004, 1005}) QCOMPARE(Field(d, id)->text(), QString());
        QCOMPARE(d.focusWidget(), d.Control(1003));
        QCOMPARE(Tries(d), QString("Preostalo pokusaja: 3"));

        const std::size_t sent = card.ApduLog().size();
        QTest::keyClick(d.focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(ok.texts.size(), 2);
        QCOMPARE(ok.texts[1], QString("User Pin kod nije unet"));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(card.ApduLog().size(), sent);
    }

    // A wrong old PIN empties only its own field; the new PIN typed twice stays.
    void aRefusedPinEmptiesOnlyItsField() {
        SimulatedCard& card = CardInReader(CardFile());
        CPinDialog d;
        QVERIFY(Ready(d, card, "Preostalo pokusaja: 3"));
        MessageBoxPresser ok;
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        Type(d, "0000", "5678", "5678");
        qobject_cast<QPushButton*>(d.Control(tarvik::kIdConfirm))->click();
        QVERIFY(finished.wait(20000));
        QTRY_COMPARE(ok.texts.size(), 1);
        QVERIFY(ok.texts[0].startsWith("Greska - Pogresan unos, ostala su jos 2"));
        QCOMPARE(Field(d, 1003)->text(), QString());
        QCOMPARE(Field(d, 1004)->text(), QString("5678"));
        QCOMPARE(Field(d, 1005)->text(), QString("5678"));
        QCOMPARE(d.focusWidget(), d.Control(1003));
        QCOMPARE(Tries(d), QString("Preostalo pokusaja: 2"));
    }

    // One try left: the dialog asks. No sends no PIN and keeps the fields;
    // yes runs the operation.
    void theLastTryIsAskedFor() {
        const std::string file = CardFile("user_tries = 1\n");
        SimulatedCard& card = CardInReader(file);
        CPinDialog d;
        QVERIFY(Ready(d, card, "Jos samo 1 pokusaj"));
        MessageBoxPresser ok;
        QSignalSpy asked(&d, &CPinDialog::questionAsked);
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        Type(d, "1234", "5678", "5678");

        d.SetNextAnswer(QMessageBox::No);
        qobject_cast<QPushButton*>(d.Control(tarvik::kIdConfirm))->click();
        QVERIFY(finished.wait(20000));
        QCOMPARE(asked.count(), 1);
        QVERIFY(asked[0][0].toString().contains("User Pin je ostao jos samo 1 pokusaj"));
        QVERIFY(!SentVerify(card));
        QCOMPARE(ok.texts, QStringList{});
        QCOMPARE(Field(d, 1003)->text(), QString("1234"));

        d.SetNextAnswer(QMessageBox::Yes);
        qobject_cast<QPushButton*>(d.Control(tarvik::kIdConfirm))->click();
        QVERIFY(finished.wait(20000));
        QCOMPARE(asked.count(), 2);
        QTRY_COMPARE(ok.texts, QStringList{"User Pin kod je uspesno promenjen"});
        QVERIFY(SentVerify(card));
        QCOMPARE(CardValue(file, "user_pin"), Hex("5678"));
        QCOMPARE(Tries(d), QString("Preostalo pokusaja: 3"));
    }

    // A count of 0: the dialog says so in words of its own and sends nothing;
    // for the administrator PIN, that the card cannot be unblocked here.
    void aUsedUpPinIsNotSent_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("user") << 1000 << "user_tries = 0\n"
                              << "Greska - Pin kod korisnika je blokiran, nema vise pokusaja - "
                                 "PIN kod nije poslat kartici";
        QTest::newRow("unblock") << 1002 << "admin_tries = 0\n"
                                 << "Greska - Admin pin je blokiran, nema vise pokusaja - "
                                    "karticu nije moguce ovde deblokirati";
    }
    void aUsedUpPinIsNotSent() {
        QFETCH(int, operation);
        QFETCH(QString, state);
        QFETCH(QString, message);
        SimulatedCard& card = CardInReader(CardFile(state.toStdString()));
        CPinDialog d;
        d.SelectOperation(operation);
        QVERIFY(Ready(d, card, "Nema vise pokusaja"));
        MessageBoxPresser ok;
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        Type(d, operation == 1000 ? "1234" : "12345678", "5678", "5678");
        qobject_cast<QPushButton*>(d.Control(tarvik::kIdConfirm))->click();
        QVERIFY(finished.wait(20000));
        QTRY_COMPARE(ok.texts, QStringList{message});
        const auto log = card.ApduLog();
        QVERIFY(std::none_of(log.begin(), log.end(), [](const std::string& apdu) {
            return apdu.rfind("D022", 0) == 0 || apdu.rfind("D026", 0) == 0;
        }));
        QCOMPARE(Field(d, 1003)->text().isEmpty(), false);
    }

    // The one reader with a card is chosen when the list opens, and its tries
    // are read as for a pick; later refills keep the holder's reader although
    // another reader holds a card too. With cards in both readers and nothing
    // chosen, nothing is chosen for the holder.
    void refillChoosesTheOnlyCardAndKeepsTheHoldersReader() {
        EmptyReader(0);  // only the second reader holds a card
        SimulatedCard card(CardFile("user_tries = 2\n"), 1);
        CPinDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = qobject_cast<ReaderComboBox*>(d.Control(tarvik::kIdReaders));
        QSignalSpy shown(&d, &CPinDialog::triesShown);
        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->SelectedReader(), card.Reader());
        QTRY_COMPARE_WITH_TIMEOUT(Tries(d), QString("Preostalo pokusaja: 2"), 10000);

        SimulatedCard other(CardFile(), 0);
        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(combo->SelectedReader(), card.Reader());
        // Read again: the card in the reader may have changed meanwhile.
        shown.clear();
        QTRY_VERIFY_WITH_TIMEOUT(shown.contains(QVariantList{"Preostalo pokusaja: 2"}), 10000);

        combo->setCurrentIndex(combo->findText(QString::fromStdString(other.Reader())));
        QTRY_COMPARE_WITH_TIMEOUT(Tries(d), QString("Preostalo pokusaja: 3"), 10000);
        other.Pull();
        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(combo->SelectedReader(), other.Reader());  // still listed, still chosen
        other.Insert();

        CPinDialog fresh;
        auto* freshCombo = qobject_cast<ReaderComboBox*>(fresh.Control(tarvik::kIdReaders));
        freshCombo->Refill();
        QCOMPARE(freshCombo->count(), 2);
        QCOMPARE(freshCombo->currentIndex(), -1);
        QCOMPARE(Tries(fresh), QString());
    }

    // A new PIN outside printable ASCII is refused before the card is touched.
    void aNonAsciiNewPinReachesNoCard() {
        SimulatedCard& card = CardInReader(CardFile());
        CPinDialog d;
        QVERIFY(Ready(d, card, "Preostalo pokusaja: 3"));
        MessageBoxPresser ok;
        const std::size_t sent = card.ApduLog().size();
        Type(d, "1234", "\xC4\x87\xC4\x87", "\xC4\x87\xC4\x87");  // two letters, four bytes
        qobject_cast<QPushButton*>(d.Control(tarvik::kIdConfirm))->click();
        QTRY_COMPARE(ok.texts.size(), 1);
        QVERIFY(ok.texts[0].startsWith("Novi Pin kod moze sadrzati samo"));
        QVERIFY(!d.IsRunning());
        QTest::qWait(300);
        QCOMPARE(card.ApduLog().size(), sent);
    }
};

QTEST_MAIN(PinDialogStackTest)
#include "PinDialogStackTest.moc"
