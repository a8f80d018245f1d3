#pragma once

#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/PinRuns.h"
#include "app/PinView.h"
#include "pcsc/ReaderAccess.h"

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QThread;

namespace tarvik {

// Control identifiers of the dialog layout; each widget carries its number in
// the "controlId" property so tests and tools find controls by it.
enum ControlId : int {
    kIdConfirm = 1,
    kIdExit = 2,
    kIdRadioChangeUserPin = 1000,
    kIdRadioChangeAdminPin = 1001,
    kIdRadioUnblock = 1002,
    kIdFirstPin = 1003,
    kIdNewPin = 1004,
    kIdRepeatedPin = 1005,
    kIdStatus = 1006,
    kIdFirstLabel = 1007,
    kIdSecondLabel = 1008,
    kIdThirdLabel = 1009,
    kIdReaders = 1010,
    kIdReaderLabel = 1011,
    kIdTries = 1012,  // ours: the tries left of the PIN the operation presents
};

// The readers as the PC/SC service lists them (at most ten are used), each with
// whether it holds a card. A source that cannot list them notes why
// (errors/FailureCause.h), as the PC/SC layer does.
using ReaderSource = std::function<std::vector<ListedReader>()>;

// The reader drop-down: empty at start, emptied and refilled from the reader
// source each time it opens, at most ten names, sorted without regard to case.
// Qt has no about-to-open signal, hence the showPopup() override.
//
// After a refill the reader chosen before is chosen again if it is still
// listed; otherwise the one reader that holds a card, if exactly one does;
// otherwise none. The selection changes once for the whole refill (one tries
// query, and none for a reader nobody chose). Long names are elided in the
// middle, in the box and in the list, so that the slot digits at their end
// stay apart; the full name is the tooltip.
class ReaderComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ReaderComboBox(ReaderSource source, QWidget* parent = nullptr);
    void showPopup() override;
    void Refill();
    // The selected reader name as the bytes the PC/SC service gave.
    std::string SelectedReader() const;
    // What the closed box shows of the selected name in its width.
    QString ShownText() const;

signals:
    // After each refill: why no reader could be listed, or the empty text.
    void listingCause(const QString& cause);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateToolTip();

    ReaderSource source_;
};

class CPinDialog : public QDialog, private PinView {
    Q_OBJECT
public:
    // readers: where the drop-down gets its names; empty = the real PC/SC service.
    explicit CPinDialog(ReaderSource readers = {}, QWidget* parent = nullptr);
    ~CPinDialog() override;

    QWidget* Control(int id) const;
    // The operation whose radio button is selected, 0 when none is.
    int SelectedOperation() const;
    // A confirmed operation is under way (or waits for a tries query to end).
    bool IsRunning() const { return runActive_; }
    QAction* AboutAction() const { return aboutAction_; }

    // Answers the next last-try question with this button instead of showing
    // it (tests; the question is still announced by questionAsked).
    void SetNextAnswer(QMessageBox::StandardButton answer) { nextAnswer_ = answer; }

    // Radio button handler: labels and title for the operation, PIN fields emptied.
    void SelectOperation(int operation);

public slots:
    void OnConfirm();
    void ShowAbout();
    // Closing is refused while a card operation runs and happens when it ends:
    // a card transaction is never cut off halfway.
    void reject() override;
    void done(int result) override;

signals:
    void statusTextChanged(const QString& text);
    void runFinished();
    void questionAsked(const QString& warning);
    // The tries line was set (empty when the card tells nothing).
    void triesShown(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // PinView: the runs call these from the worker thread; each is carried out
    // on the GUI thread before the call returns, so the order of the run holds.
    void SetStatusText(const std::string& text) override;
    void SetBusy(bool busy) override;
    void ShowMessage(const UserMessage& message) override;
    bool AskToGoOn(const std::string& warning) override;
    void OnGuiThread(const std::function<void()>& work);

    void BuildLayout();
    void SetControlsEnabled(bool enabled);
    // The status line: the text, its accessible name (the text itself, so that
    // a screen reader hears it, or "Stanje" when empty) and the change events.
    void SetStatusLine(const QString& text);
    // After a refill of the reader list: why no reader is listed, in the
    // status line; a run's progress line always takes precedence.
    void ShowListingCause(const QString& cause);
    PinRequest RequestFromControls() const;

    // All card work runs in one worker thread at a time: a confirmed run (the
    // guard's query, the question, the operation, then the tries again) or a
    // tries query for the selected reader. What waits starts when it ends.
    enum class Job { None, Tries, Run };
    void OnReaderChanged();
    void StartNextJob();
    void OnWorkerFinished();
    void ShowTries();
    void ApplyRunOutcome();

    QGroupBox* group_ = nullptr;
    QButtonGroup* radios_ = nullptr;
    QRadioButton* radioUser_ = nullptr;
    QRadioButton* radioAdmin_ = nullptr;
    QRadioButton* radioUnblock_ = nullptr;
    QLabel* readerLabel_ = nullptr;
    ReaderComboBox* readers_ = nullptr;
    QLabel* labels_[3] = {};
    QLineEdit* edits_[3] = {};
    QLabel* status_ = nullptr;
    QLabel* tries_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* exit_ = nullptr;
    QAction* aboutAction_ = nullptr;

    QThread* worker_ = nullptr;
    Job job_ = Job::None;
    bool runActive_ = false;
    bool triesWanted_ = false;
    PinOperation runOperation_ = PinOperation::ChangeUserPin;
    std::optional<PinRequest> queuedRequest_;
    // Written by the worker, read here only after it has finished.
    ConfirmResult runResult_;
    CardTries workerTries_;
    std::string workerReader_;
    // The tries on show belong to this reader ("" = none known).
    CardTries shownTries_;
    std::string shownReader_;
    std::optional<QMessageBox::StandardButton> nextAnswer_;

    bool statusShowsCause_ = false;
    bool busyCursor_ = false;
    bool closePending_ = false;
    int pendingResult_ = Rejected;
    bool centred_ = false;
};

}  // namespace tarvik
