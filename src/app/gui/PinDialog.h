#pragma once

#include <QComboBox>
#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "app/PinView.h"

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QThread;

namespace tarvik {

struct PinRequest;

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
};

// Reader names as the PC/SC service lists them (at most ten are used).
using ReaderSource = std::function<std::vector<std::string>()>;

// The reader drop-down: empty at start, emptied and refilled from the reader
// source each time it opens, at most ten names, sorted without regard to case.
// Qt has no about-to-open signal, hence the showPopup() override.
class ReaderComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ReaderComboBox(ReaderSource source, QWidget* parent = nullptr);
    void showPopup() override;
    void Refill();
    // The selected reader name as the bytes the PC/SC service gave.
    std::string SelectedReader() const;

private:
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
    bool IsRunning() const { return worker_ != nullptr; }
    QAction* AboutAction() const { return aboutAction_; }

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

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // PinView: the runs call these from the worker thread; each is carried out
    // on the GUI thread before the call returns, so the order of the run holds.
    void SetStatusText(const std::string& text) override;
    void SetBusy(bool busy) override;
    void ShowMessage(const UserMessage& message) override;
    void OnGuiThread(const std::function<void()>& work);

    void BuildLayout();
    void SetControlsEnabled(bool enabled);
    void OnRunFinished();
    PinRequest RequestFromControls() const;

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
    QPushButton* confirm_ = nullptr;
    QPushButton* exit_ = nullptr;
    QAction* aboutAction_ = nullptr;

    QThread* worker_ = nullptr;
    bool busyCursor_ = false;
    bool closePending_ = false;
    int pendingResult_ = Rejected;
    bool centred_ = false;
};

}  // namespace tarvik
