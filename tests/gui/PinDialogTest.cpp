// The PIN dialog, offscreen: layout, texts, the hidden operation choice, the
// reader drop-down (which reader a refill chooses, long names, the keyboard),
// what a screen reader gets, the order of the request checks and a run that
// reaches the (absent) PC/SC service off the GUI thread.
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "PinDialog.h"
#include "errors/FailureCause.h"

using tarvik::CPinDialog;
using tarvik::ListedReader;
using tarvik::ReaderComboBox;

namespace {

// Answers every message box that opens (as a user pressing OK would) and
// keeps what it showed.
class MessageBoxAnswerer : public QObject {
public:
    struct Seen {
        QString text;
        QMessageBox::Icon icon;
        QString statusAtThatTime;
        qsizetype buttons;  // a single OK button
    };

    explicit MessageBoxAnswerer(CPinDialog* dialog) : dialog_(dialog) {
        connect(&timer_, &QTimer::timeout, this, &MessageBoxAnswerer::Poll);
        timer_.start(10);
    }
    QList<Seen> seen;

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        const auto* status = qobject_cast<QLabel*>(dialog_->Control(tarvik::kIdStatus));
        seen.append(
            {box->text(), box->icon(), status ? status->text() : QString(), box->buttons().size()});
        box->button(QMessageBox::Ok)->click();
    }
    CPinDialog* dialog_;
    QTimer timer_;
};

// A reader source that lists these names, no reader with a card.
tarvik::ReaderSource Listing(std::vector<std::string> names) {
    return [names] {
        std::vector<tarvik::ListedReader> readers;
        for (const auto& name : names) readers.push_back({name, false});
        return readers;
    };
}

template <typename T>
T* ControlOf(const CPinDialog& d, int id) {
    return qobject_cast<T*>(d.Control(id));
}

std::vector<std::string> ElevenReaders() {
    return {"Zeta 00 00",  "alpha 00 00",  "Beta 00 00",        "gamma 00 00",
            "Delta 00 00", "eta 00 00",    "Theta 00 00",       "iota 00 00",
            "Kappa 00 00", "lambda 00 00", "AAA eleventh 00 00"};
}

// Shows the dialog, picks its first reader and types a user PIN change
// (1234, then 5678 twice); false when the window never appeared.
bool ShowReadyForUserPinChange(CPinDialog& d) {
    d.show();
    if (!QTest::qWaitForWindowExposed(&d)) return false;
    auto* combo = ControlOf<ReaderComboBox>(d, 1010);
    combo->Refill();
    combo->setCurrentIndex(0);
    ControlOf<QLineEdit>(d, 1003)->setText("1234");
    ControlOf<QLineEdit>(d, 1004)->setText("5678");
    ControlOf<QLineEdit>(d, 1005)->setText("5678");
    return true;
}

}  // namespace

class PinDialogTest : public QObject {
    Q_OBJECT

private slots:
    void startsWithUserPinChange() {
        CPinDialog d(Listing({}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QCOMPARE(d.windowTitle(), QString("Promena User Pin koda"));
        QCOMPARE(ControlOf<QLabel>(d, 1011)->text(), QString("Citac kartica:"));
        QCOMPARE(ControlOf<QLabel>(d, 1007)->text(), QString("Stari User Pin:"));
        QCOMPARE(ControlOf<QLabel>(d, 1008)->text(), QString("Novi User Pin:"));
        QCOMPARE(ControlOf<QLabel>(d, 1009)->text(), QString("Ponovi novi Pin:"));
        QCOMPARE(ControlOf<QPushButton>(d, 1)->text(), QString("&Potvrdi"));
        QVERIFY(ControlOf<QPushButton>(d, 1)->isDefault());
        QCOMPARE(ControlOf<QPushButton>(d, 2)->text(), QString("&Izlaz"));
        QCOMPARE(ControlOf<QLabel>(d, 1006)->text(), QString());
        QCOMPARE(d.focusWidget(), d.Control(1010));

        // The operation choice is there, hidden, with the user PIN change chosen.
        auto* group = d.findChild<QGroupBox*>();
        QVERIFY(group != nullptr);
        QCOMPARE(group->title(), QString("Izbor operacije:"));
        QVERIFY(!group->isVisible());
        const char* radioTexts[] = {"Promena User Pin-a", "Promena Admin Pin-a", "Deblokiranje"};
        for (int id = 1000; id <= 1002; ++id) {
            auto* radio = ControlOf<QRadioButton>(d, id);
            QVERIFY(radio != nullptr);
            QVERIFY(!radio->isVisible());
            QCOMPARE(radio->text(), QString(radioTexts[id - 1000]));
            QCOMPARE(radio->isChecked(), id == 1000);
        }
        QCOMPARE(d.SelectedOperation(), 1000);

        // Masked PIN fields; red status line; every control has a name for
        // screen readers.
        for (int id : {1003, 1004, 1005})
            QCOMPARE(ControlOf<QLineEdit>(d, id)->echoMode(), QLineEdit::Password);
        const QColor red = ControlOf<QLabel>(d, 1006)->palette().color(QPalette::WindowText);
        QCOMPARE(red, QColor(255, 0, 0));
        for (int id : {1, 2, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1010})
            QVERIFY2(!d.Control(id)->accessibleName().isEmpty(), qPrintable(QString::number(id)));
        QCOMPARE(d.Control(1003)->accessibleName(), QString("Stari User Pin"));
    }

    void layoutFitsAndNothingOverlaps() {
        CPinDialog d(Listing({}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QList<QWidget*> visible;
        for (int id : {1, 2, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012})
            visible.append(d.Control(id));
        for (QWidget* w : visible) {
            QVERIFY2(d.rect().contains(w->geometry()), qPrintable(w->objectName()));
            QVERIFY(w->width() > 0 && w->height() > 0);
        }
        for (int i = 0; i < visible.size(); ++i)
            for (int j = i + 1; j < visible.size(); ++j)
                QVERIFY2(!visible[i]->geometry().intersects(visible[j]->geometry()),
                         qPrintable(QString("%1 / %2")
                                        .arg(visible[i]->property("controlId").toInt())
                                        .arg(visible[j]->property("controlId").toInt())));
        // The labels are wide enough for their longest text.
        for (int id : {1007, 1008, 1009, 1011}) {
            auto* l = ControlOf<QLabel>(d, id);
            QVERIFY(l->fontMetrics().horizontalAdvance("Stari Admin Pin:") <= l->width() + 2);
        }
    }

    void radioButtonsRelabelAndEmpty_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QString>("title");
        QTest::newRow("1000") << 1000
                              << QStringList{"Stari User Pin:", "Novi User Pin:",
                                             "Ponovi novi Pin:"}
                              << "Promena User Pin koda";
        QTest::newRow("1001") << 1001
                              << QStringList{"Stari Admin Pin:", "Novi Admin Pin:",
                                             "Ponovi novi Pin:"}
                              << "Promena Admin Pin koda";
        QTest::newRow("1002") << 1002
                              << QStringList{"Admin Pin:", "Novi User Pin:", "Ponovi novi Pin:"}
                              << "Deblokiranje kartice";
    }
    void radioButtonsRelabelAndEmpty() {
        QFETCH(int, id);
        QFETCH(QStringList, labels);
        QFETCH(QString, title);
        CPinDialog d(Listing({}));
        for (int e : {1003, 1004, 1005}) ControlOf<QLineEdit>(d, e)->setText("1234");
        // Start from another operation so that every row changes something.
        ControlOf<QRadioButton>(d, id == 1001 ? 1002 : 1001)->click();
        for (int e : {1003, 1004, 1005}) ControlOf<QLineEdit>(d, e)->setText("1234");
        ControlOf<QRadioButton>(d, id)->click();
        QCOMPARE(d.SelectedOperation(), id);
        QCOMPARE(d.windowTitle(), title);
        for (int i = 0; i < 3; ++i) QCOMPARE(ControlOf<QLabel>(d, 1007 + i)->text(), labels[i]);
        for (int e : {1003, 1004, 1005}) QCOMPARE(ControlOf<QLineEdit>(d, e)->text(), QString());
        QCOMPARE(d.Control(1003)->accessibleName(), QString(labels[0]).chopped(1));
    }

    void readerListRefilledOnOpenAtMostTenSorted() {
        int calls = 0;
        std::vector<std::string> names = ElevenReaders();
        CPinDialog d([&] {
            ++calls;
            return Listing(names)();
        });
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = ControlOf<QComboBox>(d, 1010);
        QCOMPARE(combo->count(), 0);  // never listed at start
        QCOMPARE(calls, 0);
        QVERIFY(!combo->isEditable());

        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(calls, 1);
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        // The first ten in the service's order, shown sorted without regard
        // to case; the eleventh never appears.
        QCOMPARE(shown, (QStringList{"alpha 00 00", "Beta 00 00", "Delta 00 00", "eta 00 00",
                                     "gamma 00 00", "iota 00 00", "Kappa 00 00", "lambda 00 00",
                                     "Theta 00 00", "Zeta 00 00"}));
        QCOMPARE(combo->currentIndex(), -1);

        // Opening again refills from the service and drops the selection.
        combo->setCurrentIndex(3);
        names = {"Only 00 00"};
        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(calls, 2);
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->currentIndex(), -1);
    }

    // After a refill: the reader chosen before if it is still listed, else the
    // only reader with a card, else none; the selection changes once per
    // refill, so that one tries query follows (and none for no reader).
    void refillChoosesTheReaderAgainOrTheOnlyCard_data() {
        QTest::addColumn<QString>("before");  // chosen before the refill ("" = none)
        QTest::addColumn<QStringList>("withCard");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("changes");
        // A, B, C listed; "Gone" is not.
        QTest::newRow("chosen reader again, not the card") << "B" << QStringList{"C"} << "B" << 1;
        QTest::newRow("chosen reader gone, one card") << "Gone" << QStringList{"C"} << "C" << 1;
        QTest::newRow("nothing chosen, one card") << "" << QStringList{"A"} << "A" << 1;
        QTest::newRow("chosen reader gone, two cards")
            << "Gone" << QStringList{"A", "C"} << "" << 1;
        QTest::newRow("nothing chosen, no card") << "" << QStringList{} << "" << 0;
    }
    void refillChoosesTheReaderAgainOrTheOnlyCard() {
        QFETCH(QString, before);
        QFETCH(QStringList, withCard);
        QFETCH(QString, after);
        QFETCH(int, changes);
        std::vector<ListedReader> listed = {{"A", false}, {"B", false}, {"Gone", false}};
        ReaderComboBox combo([&] { return listed; });
        combo.Refill();
        if (!before.isEmpty()) combo.setCurrentIndex(combo.findText(before));
        QCOMPARE(combo.currentText(), before);
        listed.clear();
        for (const char* name : {"C", "A", "B"})
            listed.push_back({name, withCard.contains(QString(name))});
        QSignalSpy changed(&combo, &QComboBox::currentIndexChanged);
        combo.Refill();
        QCOMPARE(combo.count(), 3);
        QCOMPARE(combo.currentText(), after);
        QCOMPARE(QString::fromStdString(combo.SelectedReader()), after);
        QCOMPARE(changed.count(), changes);
        if (changes == 1) QCOMPARE(changed[0][0].toInt(), combo.currentIndex());
        QCOMPARE(combo.toolTip(), after);
    }

    // Long names are elided in the middle, so that the slot digits at their
    // end tell the readers apart; the full name is the tooltip, in the box and
    // in the list.
    void longReaderNamesKeepTheirEnds() {
        const std::string stem =
            "Long Vendor Name Smart Card Reader Interface Model 4711 (0123456789ABCDEF)";
        CPinDialog d(Listing({stem + " 00 00", stem + " 00 01"}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = ControlOf<ReaderComboBox>(d, 1010);
        combo->Refill();
        QCOMPARE(combo->view()->textElideMode(), Qt::ElideMiddle);
        for (int i : {0, 1}) {
            combo->setCurrentIndex(i);
            const QString full = QString::fromStdString(stem) + (i == 0 ? " 00 00" : " 00 01");
            const QString shown = combo->ShownText();
            QVERIFY2(shown.size() < full.size(), qPrintable(shown));
            QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
            QVERIFY2(shown.endsWith(i == 0 ? " 00 00" : " 00 01"), qPrintable(shown));
            QVERIFY(shown.startsWith("Long"));
            QCOMPARE(combo->toolTip(), full);
            QCOMPARE(combo->itemData(i, Qt::ToolTipRole).toString(), full);
        }
        // A name that fits is shown whole.
        CPinDialog shortNames(Listing({"Tarvik VPCD 00 00"}));
        auto* fits = ControlOf<ReaderComboBox>(shortNames, 1010);
        fits->Refill();
        fits->setCurrentIndex(0);
        QCOMPARE(fits->ShownText(), QString("Tarvik VPCD 00 00"));
    }

    // In a list opened with nothing chosen the first Down reaches the first
    // reader, Enter picks it; the next Down goes on to the second.
    void firstDownInAFreshListReachesTheFirstReader() {
        CPinDialog d(Listing({"B 00 01", "A 00 00", "C 00 02"}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = ControlOf<ReaderComboBox>(d, 1010);
        combo->showPopup();
        QTRY_VERIFY(combo->view()->isVisible());
        QCOMPARE(combo->currentIndex(), -1);
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QCOMPARE(combo->view()->currentIndex().row(), 0);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        QTRY_VERIFY(!combo->view()->isVisible());
        QCOMPARE(combo->currentText(), QString("A 00 00"));

        combo->showPopup();
        QTRY_VERIFY(combo->view()->isVisible());
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        QTRY_VERIFY(!combo->view()->isVisible());
        QCOMPARE(combo->currentText(), QString("B 00 01"));
    }

    // The reason an empty list is empty goes to the status line, never into
    // the list; a refill that lists readers takes it away again.
    void listingCauseShowsInTheStatusLine() {
        bool service = false;
        CPinDialog d([&] {
            if (!service) {
                tarvik::NoteFailureCause("PC/SC servis (pcscd) nije dostupan: ...");
                return std::vector<ListedReader>{};
            }
            return std::vector<ListedReader>{{"Reader 00 00", false}};
        });
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = ControlOf<ReaderComboBox>(d, 1010);
        auto* status = ControlOf<QLabel>(d, 1006);
        combo->showPopup();
        QCOMPARE(combo->count(), 0);
        QCOMPARE(status->text(), QString("PC/SC servis (pcscd) nije dostupan: ..."));
        QVERIFY(QApplication::activeModalWidget() == nullptr);  // no message box
        service = true;
        combo->showPopup();
        combo->hidePopup();
        QCOMPARE(combo->count(), 1);
        QCOMPARE(status->text(), QString());
    }

    // The drop-down keeps its name for a screen reader after a pick; its value
    // is the reader.
    void readerListKeepsItsAccessibleName() {
        CPinDialog d(Listing({"Reader 00 00"}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* combo = ControlOf<ReaderComboBox>(d, 1010);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo);
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->role(), QAccessible::ComboBox);
        QCOMPARE(iface->text(QAccessible::Name), QString("Citac kartica"));
        combo->Refill();
        combo->setCurrentIndex(0);
        QCOMPARE(iface->text(QAccessible::Name), QString("Citac kartica"));
        QCOMPARE(iface->text(QAccessible::Value), QString("Reader 00 00"));
        QCOMPARE(iface->childCount(), 1);
        QCOMPARE(iface->child(0)->object(), combo->view());
    }

    void requestChecksInOrder_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<bool>("pickReader");
        QTest::addColumn<QStringList>("pins");
        QTest::addColumn<QString>("message");
        const QStringList empty{"", "", ""};
        QTest::newRow("reader first") << 1000 << false << empty << "Citac kartica nije izabran";
        QTest::newRow("user pin") << 1000 << true << empty << "User Pin kod nije unet";
        QTest::newRow("admin pin") << 1001 << true << empty << "Admin Pin kod nije unet";
        QTest::newRow("unblock admin") << 1002 << true << empty << "Admin Pin kod nije unet";
        QTest::newRow("new user") << 1000 << true << QStringList{"1111", "", ""}
                                  << "Novi User Pin kod nije unet";
        QTest::newRow("new admin")
            << 1001 << true << QStringList{"1111", "", ""} << "Novi Admin Pin kod nije unet";
        QTest::newRow("repeat") << 1000 << true << QStringList{"1111", "2222", ""}
                                << "Novi Pin kod nije unet";
        QTest::newRow("lengths differ before 4/6/8")
            << 1000 << true << QStringList{"1", "2222", "22222"}
            << "Novi Pin kod nije identicno unet";
        QTest::newRow("length rule") << 1000 << true << QStringList{"1", "22222", "22222"}
                                     << "Novi Pin kod moze biti duzine 4, 6 ili 8 znakova";
        QTest::newRow("differ") << 1000 << true << QStringList{"1", "2222", "2223"}
                                << "Novi Pin kod nije identicno unet";
    }
    void requestChecksInOrder() {
        QFETCH(int, operation);
        QFETCH(bool, pickReader);
        QFETCH(QStringList, pins);
        QFETCH(QString, message);
        CPinDialog d(Listing({"Reader 00 00"}));
        d.SelectOperation(operation);
        if (pickReader) {
            auto* combo = ControlOf<ReaderComboBox>(d, 1010);
            combo->Refill();
            combo->setCurrentIndex(0);
        }
        for (int i = 0; i < 3; ++i) ControlOf<QLineEdit>(d, 1003 + i)->setText(pins[i]);
        MessageBoxAnswerer answerer(&d);
        QSignalSpy runs(&d, &CPinDialog::runFinished);
        ControlOf<QPushButton>(d, 1)->click();
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen[0].text, message);
        QCOMPARE(answerer.seen[0].icon, QMessageBox::NoIcon);
        QVERIFY(!d.IsRunning());
        QCOMPARE(runs.count(), 0);
        // The fields stay as typed.
        for (int i = 0; i < 3; ++i) QCOMPARE(ControlOf<QLineEdit>(d, 1003 + i)->text(), pins[i]);
    }

    // A run reaches the card library off the GUI thread; here no PC/SC service
    // answers, so it ends with the PC/SC failure and its cause on a line of
    // its own, shown without an icon after the red progress line has been
    // cleared.
    void runShowsProgressThenClearsIt() {
        CPinDialog d(Listing({"Absent Reader 00 00"}));
        QVERIFY(ShowReadyForUserPinChange(d));
        MessageBoxAnswerer answerer(&d);
        QSignalSpy status(&d, &CPinDialog::statusTextChanged);
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        // What a screen reader gets for the status line at each change: its
        // accessible name. (Offscreen, Qt delivers no accessibility events,
        // but the name they announce is there to read.)
        QStringList heard;
        connect(&d, &CPinDialog::statusTextChanged, [&] {
            heard
                << QAccessible::queryAccessibleInterface(d.Control(1006))->text(QAccessible::Name);
        });
        ControlOf<QPushButton>(d, 1)->click();
        QVERIFY(d.IsRunning());
        QVERIFY(!d.Control(1)->isEnabled());
        QVERIFY(!d.Control(1010)->isEnabled());
        QVERIFY(finished.wait(20000));
        QCOMPARE(status.count(), 2);
        QCOMPARE(status[0][0].toString(), QString("Promena User Pin koda u toku ..."));
        QCOMPARE(status[1][0].toString(), QString());
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen[0].text,
                 QString("Greska - Greska u radu sa PCSC funkcijama\n"
                         "PC/SC servis (pcscd) nije dostupan: pokrenite ga sa sudo systemctl "
                         "start pcscd.socket (paket pcscd)"));
        QCOMPARE(answerer.seen[0].icon, QMessageBox::NoIcon);
        QCOMPARE(answerer.seen[0].statusAtThatTime, QString());
        QCOMPARE(heard, (QStringList{"Promena User Pin koda u toku ...", "Stanje"}));
        QVERIFY(d.Control(1)->isEnabled());
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // The typed PINs stay.
        QCOMPARE(ControlOf<QLineEdit>(d, 1003)->text(), QString("1234"));
    }

    void closingDuringRunWaitsForIt() {
        CPinDialog d(Listing({"Absent Reader 00 00"}));
        QVERIFY(ShowReadyForUserPinChange(d));
        MessageBoxAnswerer answerer(&d);
        QSignalSpy finished(&d, &CPinDialog::runFinished);
        ControlOf<QPushButton>(d, 1)->click();
        QVERIFY(d.IsRunning());
        d.close();
        d.reject();
        QVERIFY(d.isVisible());  // still open while the card is being worked on
        QVERIFY(finished.wait(20000));
        QTRY_VERIFY(!d.isVisible());
        QCOMPARE(answerer.seen.size(), 1);  // the outcome was still shown
    }

    void aboutFromContextMenuAndShortcut() {
        CPinDialog d(Listing({}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QCOMPARE(d.contextMenuPolicy(), Qt::ActionsContextMenu);
        const QList<QAction*> actions = d.actions();
        QCOMPARE(actions.size(), 2);
        QVERIFY(actions[0]->isSeparator());
        QCOMPARE(actions[1]->text(), QString("&About Tarvik..."));
        QCOMPARE(actions[1], d.AboutAction());
        QVERIFY(!actions[1]->shortcut().isEmpty());

        bool sawAbout = false;
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr) {
                sawAbout = box->windowTitle() == QString("About Tarvik") &&
                           box->text().startsWith("Tarvik");
                box->accept();
            }
        });
        QTest::keyClick(&d, Qt::Key_F1);
        QVERIFY(sawAbout);
    }

    void exitClosesTheDialog() {
        CPinDialog d(Listing({}));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        ControlOf<QPushButton>(d, 2)->click();
        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    void programIconIsSet() {
        CPinDialog d(Listing({}));
        QVERIFY(!d.windowIcon().isNull());
        QVERIFY(!d.windowIcon().pixmap(32, 32).isNull());
    }
};

QTEST_MAIN(PinDialogTest)
#include "PinDialogTest.moc"
