#include "PinDialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QThread>
#include <algorithm>

#include "ProgramIcon.h"
#include "app/PinRequest.h"
#include "app/PinRuns.h"
#include "app/TypedText.h"
#include "errors/FailureCause.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik {

namespace {

// The drop-down never shows more readers than the PC/SC layer looks at.
constexpr std::size_t kListedReaders = 10;

// The dialog is laid out in dialog units: a horizontal unit is a quarter of
// the font's average character width, a vertical unit an eighth of its
// height, so the layout follows the font.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        const QFontMetrics fm(font);
        const int letters = fm.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        baseX_ = std::max(1, (letters / 26 + 1) / 2);
        baseY_ = std::max(1, fm.height());
    }
    int X(int du) const { return (du * baseX_ + 2) / 4; }
    int Y(int du) const { return (du * baseY_ + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    int baseX_ = 6;
    int baseY_ = 13;
};

QString AccessibleFromLabel(const QString& label) {
    QString name = label;
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    return name;
}

std::vector<ListedReader> ListReadersFromService() {
    std::vector<ListedReader> readers;
    ReaderAccess access;
    // A failure leaves the list empty (or without cards), which is all the
    // drop-down can show; the PC/SC layer has noted why.
    (void)access.ListReaderStates(readers);
    return readers;
}

constexpr int kHasCardRole = Qt::UserRole + 1;

// The drop-down to screen readers: a combo box whose name stays "Citac
// kartica" after a pick, and whose value is the reader picked. (Qt's own
// interface gives a non-editable combo box on Linux the picked text as its
// name, so the label would be lost once something is chosen.)
class ReaderComboAccessible : public QAccessibleWidget {
public:
    explicit ReaderComboAccessible(ReaderComboBox* combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return Combo()->currentText();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(Combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == Combo()->view() ? 0 : -1;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = Combo()->view()->isVisible();
        s.collapsed = !s.expanded;
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name == showMenuAction() || name == pressAction()) Combo()->showPopup();
    }

private:
    ReaderComboBox* Combo() const { return static_cast<ReaderComboBox*>(widget()); }
};

QAccessibleInterface* ReaderComboAccessibleFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(ReaderComboBox::staticMetaObject.className())) {
        if (auto* combo = qobject_cast<ReaderComboBox*>(object))
            return new ReaderComboAccessible(combo);
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

ReaderComboBox::ReaderComboBox(ReaderSource source, QWidget* parent)
    : QComboBox(parent), source_(std::move(source)) {
    static const bool accessible = [] {
        QAccessible::installFactory(ReaderComboAccessibleFactory);
        return true;
    }();
    (void)accessible;
    if (!source_) source_ = ListReadersFromService;
    setEditable(false);
    setInsertPolicy(QComboBox::NoInsert);
    view()->setTextElideMode(Qt::ElideMiddle);
    view()->installEventFilter(this);
    connect(this, &QComboBox::currentIndexChanged, this, &ReaderComboBox::UpdateToolTip);
}

void ReaderComboBox::showPopup() {
    Refill();
    QComboBox::showPopup();
}

void ReaderComboBox::Refill() {
    const int before = currentIndex();
    const std::string chosen = SelectedReader();
    QSignalBlocker quiet(this);
    clear();
    std::vector<ListedReader> readers;
    std::string cause;
    {
        FailureCauseScope causes;  // only what this listing notes
        readers = source_();
        cause = causes.Take();
    }
    // The first ten in the service's order, then shown sorted.
    if (readers.size() > kListedReaders) readers.resize(kListedReaders);
    std::vector<std::pair<QString, const ListedReader*>> items;
    for (const auto& reader : readers) {
        if (reader.name.empty()) break;
        items.emplace_back(
            QString::fromUtf8(reader.name.data(), static_cast<qsizetype>(reader.name.size())),
            &reader);
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.first, b.first, Qt::CaseInsensitive) < 0;
    });
    int again = -1;
    std::vector<int> withCard;
    for (const auto& [text, reader] : items) {
        const int index = count();
        addItem(text, QByteArray(reader->name.data(), static_cast<qsizetype>(reader->name.size())));
        setItemData(index, text, Qt::ToolTipRole);
        setItemData(index, reader->hasCard, kHasCardRole);
        if (!chosen.empty() && reader->name == chosen) again = index;
        if (reader->hasCard) withCard.push_back(index);
    }
    // The holder's reader again; else the only one with a card. The holder
    // sees the choice in the box before anything is sent, and a reader that
    // nobody chose is never picked among several.
    int selected = again;
    if (selected < 0 && withCard.size() == 1) selected = withCard.front();
    setCurrentIndex(selected);
    UpdateToolTip();
    quiet.unblock();
    // One change for the whole refill; a reader chosen again is asked for its
    // tries again too (its card may have been changed meanwhile).
    if (before != -1 || selected != -1) emit currentIndexChanged(selected);
    emit listingCause(QString::fromUtf8(cause.data(), static_cast<qsizetype>(cause.size())));
}

std::string ReaderComboBox::SelectedReader() const {
    if (currentIndex() < 0) return {};
    const QByteArray bytes = currentData().toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString ReaderComboBox::ShownText() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // The style draws the label a pixel in from each side.
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, std::max(0, field.width() - 2));
}

void ReaderComboBox::paintEvent(QPaintEvent*) {
    // As QComboBox paints itself, with the name elided in the middle instead
    // of cut at its end, where the slot digits are.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    opt.currentText = ShownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

bool ReaderComboBox::eventFilter(QObject* watched, QEvent* event) {
    // A list opened with nothing chosen has its current row on the first
    // reader already (the view puts it there when it takes the focus), though
    // nothing is highlighted: the first Down would jump to the second reader.
    // It goes to the first instead.
    if (watched == view() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier &&
        !view()->selectionModel()->hasSelection() && count() > 0) {
        view()->selectionModel()->setCurrentIndex(
            model()->index(0, modelColumn(), rootModelIndex()),
            QItemSelectionModel::ClearAndSelect);
        return true;
    }
    return QComboBox::eventFilter(watched, event);
}

void ReaderComboBox::UpdateToolTip() { setToolTip(currentIndex() < 0 ? QString() : currentText()); }

// ---------------------------------------------------------------------------

CPinDialog::CPinDialog(ReaderSource readers, QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setObjectName(QStringLiteral("PinDialog"));
    readers_ = new ReaderComboBox(std::move(readers), this);
    BuildLayout();

    setWindowIcon(ProgramIcon());

    // Linux window managers own the title-bar menu, so the About entry lives in
    // the dialog's context menu (below a separator, as on the system menu) and
    // on a shortcut.
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    aboutAction_ = new QAction(QStringLiteral("&About Tarvik..."), this);
    aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    connect(aboutAction_, &QAction::triggered, this, &CPinDialog::ShowAbout);
    addAction(separator);
    addAction(aboutAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    radioUser_->setChecked(true);
    SelectOperation(kIdRadioChangeUserPin);
    readers_->setFocus(Qt::OtherFocusReason);
    connect(readers_, &QComboBox::currentIndexChanged, this, &CPinDialog::OnReaderChanged);
    connect(readers_, &ReaderComboBox::listingCause, this, &CPinDialog::ShowListingCause);
}

CPinDialog::~CPinDialog() {
    // Only reachable with a run still going when the owner deletes the dialog
    // outright; the run's view calls need this thread, so keep serving events.
    while (worker_ != nullptr && !worker_->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (worker_ != nullptr) {
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
    }
    if (busyCursor_) QApplication::restoreOverrideCursor();
}

void CPinDialog::BuildLayout() {
    const DialogUnits du(font());
    setFixedSize(du.X(273), du.Y(124));

    auto place = [&](QWidget* w, int id, int x, int y, int width, int height) {
        w->setProperty("controlId", id);
        w->setGeometry(du.Rect(x, y, width, height));
    };

    // The operation choice is part of the layout but hidden: the visible
    // program changes the user PIN; the other runs start once it is shown.
    group_ = new QGroupBox(QStringLiteral("Izbor operacije:"), this);
    group_->setGeometry(du.Rect(15, 7, 250, 30));
    group_->setAccessibleName(QStringLiteral("Izbor operacije"));
    radios_ = new QButtonGroup(this);
    radioUser_ = new QRadioButton(QStringLiteral("Promena User Pin-a"), this);
    radioAdmin_ = new QRadioButton(QStringLiteral("Promena Admin Pin-a"), this);
    radioUnblock_ = new QRadioButton(QStringLiteral("Deblokiranje"), this);
    place(radioUser_, kIdRadioChangeUserPin, 21, 18, 79, 10);
    place(radioAdmin_, kIdRadioChangeAdminPin, 110, 18, 84, 10);
    place(radioUnblock_, kIdRadioUnblock, 204, 18, 55, 10);
    radios_->addButton(radioUser_, kIdRadioChangeUserPin);
    radios_->addButton(radioAdmin_, kIdRadioChangeAdminPin);
    radios_->addButton(radioUnblock_, kIdRadioUnblock);
    for (QRadioButton* r : {radioUser_, radioAdmin_, radioUnblock_}) {
        r->setAccessibleName(r->text().remove(QLatin1Char('&')));
        r->setVisible(false);
    }
    group_->setVisible(false);
    connect(radios_, &QButtonGroup::idClicked, this, &CPinDialog::SelectOperation);

    readerLabel_ = new QLabel(QStringLiteral("Citac kartica:"), this);
    place(readerLabel_, kIdReaderLabel, 21, 20, 55, 11);
    // A drop-down list: the rectangle's height includes the open list; the
    // closed box takes the height the style needs, at the rectangle's top.
    readers_->setProperty("controlId", kIdReaders);
    const QRect comboRect = du.Rect(80, 19, 186, 123);
    readers_->setGeometry(comboRect.x(), comboRect.y(), comboRect.width(),
                          readers_->sizeHint().height());
    readers_->setAccessibleName(QStringLiteral("Citac kartica"));
    readerLabel_->setBuddy(readers_);

    const int labelY[3] = {44, 64, 83};
    const int editY[3] = {41, 61, 81};
    const int labelIds[3] = {kIdFirstLabel, kIdSecondLabel, kIdThirdLabel};
    const int editIds[3] = {kIdFirstPin, kIdNewPin, kIdRepeatedPin};
    for (int i = 0; i < 3; ++i) {
        labels_[i] = new QLabel(this);
        place(labels_[i], labelIds[i], 21, labelY[i], 55, 11);
        edits_[i] = new QLineEdit(this);
        place(edits_[i], editIds[i], 80, editY[i], 80, 14);
        edits_[i]->setEchoMode(QLineEdit::Password);
        labels_[i]->setBuddy(edits_[i]);
    }

    // The status line also says why the reader list stays empty (no PC/SC
    // service, or one without readers), with the fix: two lines of room,
    // centred under the PIN fields.
    status_ = new QLabel(this);
    place(status_, kIdStatus, 19, 96, 241, 21);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    QPalette red = status_->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    status_->setPalette(red);
    status_->setAutoFillBackground(false);  // transparent background
    SetStatusLine(QString());

    // The tries left, beside the field of the PIN they concern: quiet grey,
    // apart from the red progress line.
    tries_ = new QLabel(this);
    place(tries_, kIdTries, 165, 41, 100, 18);
    tries_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tries_->setWordWrap(true);  // a larger font takes a second line, never cuts
    QPalette grey = tries_->palette();
    grey.setColor(QPalette::WindowText, grey.color(QPalette::PlaceholderText));
    tries_->setPalette(grey);
    tries_->setAccessibleName(QStringLiteral("Preostali pokusaji"));

    confirm_ = new QPushButton(QStringLiteral("&Potvrdi"), this);
    place(confirm_, kIdConfirm, 215, 60, 50, 15);
    confirm_->setDefault(true);
    confirm_->setAccessibleName(QStringLiteral("Potvrdi"));
    connect(confirm_, &QPushButton::clicked, this, &CPinDialog::OnConfirm);

    exit_ = new QPushButton(QStringLiteral("&Izlaz"), this);
    place(exit_, kIdExit, 215, 80, 50, 15);
    exit_->setAutoDefault(false);
    exit_->setAccessibleName(QStringLiteral("Izlaz"));
    connect(exit_, &QPushButton::clicked, this, &CPinDialog::reject);

    // Tab order: the list, the three PINs, then the buttons.
    setTabOrder(readers_, edits_[0]);
    setTabOrder(edits_[0], edits_[1]);
    setTabOrder(edits_[1], edits_[2]);
    setTabOrder(edits_[2], confirm_);
    setTabOrder(confirm_, exit_);
}

QWidget* CPinDialog::Control(int id) const {
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w->property("controlId").toInt() == id) return w;
    }
    return nullptr;
}

int CPinDialog::SelectedOperation() const {
    const int id = radios_->checkedId();
    return id < 0 ? 0 : id;
}

void CPinDialog::SelectOperation(int operation) {
    const std::optional<PinOperation> op = PinOperationFromId(operation);
    if (!op) return;
    if (radios_->checkedId() != operation) radios_->button(operation)->setChecked(true);
    const OperationTexts& texts = TextsFor(*op);
    for (int i = 0; i < 3; ++i) {
        const QString text = QString::fromLatin1(texts.labels[i]);
        labels_[i]->setText(text);
        edits_[i]->setAccessibleName(AccessibleFromLabel(text));
        edits_[i]->clear();
    }
    setWindowTitle(QString::fromLatin1(texts.title));
    // Another operation presents another PIN: its tries are known already.
    if (tries_ != nullptr) ShowTries();
}

namespace {

SecretBytes FieldBytes(const QLineEdit* edit) {
    const QString text = edit->text();
    return TypedUtf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                static_cast<std::size_t>(text.size())));
}

}  // namespace

PinRequest CPinDialog::RequestFromControls() const {
    PinRequest request;
    request.readerName = readers_->SelectedReader();
    request.firstPin = FieldBytes(edits_[0]);
    request.newPin = FieldBytes(edits_[1]);
    request.repeatedPin = FieldBytes(edits_[2]);
    return request;
}

void CPinDialog::OnConfirm() {
    if (runActive_) return;  // one operation at a time
    const std::optional<PinOperation> operation = PinOperationFromId(SelectedOperation());
    if (!operation) return;
    PinRequest request = RequestFromControls();
    // The checks only look at the fields: they run here, and nothing is
    // disabled when they fail.
    if (CheckAndReport(*this, *operation, request) != 0) return;

    // The card work runs off this thread so that the red progress line is
    // painted and the window stays responsive; every control is disabled so
    // that nothing else starts meanwhile. A tries query still under way ends
    // first: the card sees one conversation at a time.
    SetControlsEnabled(false);
    runActive_ = true;
    runOperation_ = *operation;
    queuedRequest_ = std::move(request);
    StartNextJob();
}

void CPinDialog::OnReaderChanged() {
    // The tries on show belonged to the previous reader.
    shownReader_.clear();
    ShowTries();
    if (readers_->SelectedReader().empty()) return;
    triesWanted_ = true;
    StartNextJob();
}

void CPinDialog::StartNextJob() {
    if (worker_ != nullptr) return;
    // A confirmed run goes ahead even when the window is to close: it was
    // confirmed, and the closing waits for it like for any run.
    if (queuedRequest_) {
        // The request (and its PINs, wiped on destruction) lives and dies
        // with the worker. The run reads the tries afterwards anyway.
        const PinOperation operation = runOperation_;
        PinRequest request = std::move(*queuedRequest_);
        queuedRequest_.reset();
        triesWanted_ = false;
        job_ = Job::Run;
        workerReader_ = request.readerName;
        worker_ = QThread::create([this, operation, request = std::move(request)] {
            runResult_ = GuardAndRun(*this, operation, request);
            workerTries_ = QueryTries(request.readerName);
        });
    } else if (triesWanted_ && !closePending_) {
        triesWanted_ = false;
        workerReader_ = readers_->SelectedReader();
        if (workerReader_.empty()) return;
        job_ = Job::Tries;
        worker_ =
            QThread::create([this, reader = workerReader_] { workerTries_ = QueryTries(reader); });
    } else {
        return;
    }
    connect(worker_, &QThread::finished, this, &CPinDialog::OnWorkerFinished);
    worker_->start();
}

void CPinDialog::OnWorkerFinished() {
    if (worker_ == nullptr) return;
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    const Job finished = job_;
    job_ = Job::None;
    // Tries read from a reader that is no longer selected are of no use.
    if (workerReader_ == readers_->SelectedReader()) {
        shownTries_ = workerTries_;
        shownReader_ = workerReader_;
        ShowTries();
    }
    if (finished == Job::Run) {
        runActive_ = false;
        SetControlsEnabled(true);
        ApplyRunOutcome();
        emit runFinished();
    }
    if (closePending_ && !queuedRequest_) {
        closePending_ = false;
        QDialog::done(pendingResult_);
        return;
    }
    StartNextJob();
}

void CPinDialog::ShowTries() {
    const std::optional<PinOperation> operation = PinOperationFromId(SelectedOperation());
    std::string text;
    if (operation && !shownReader_.empty() && shownReader_ == readers_->SelectedReader())
        text = TriesText(*operation, shownTries_);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    tries_->setText(shown);
    tries_->setAccessibleDescription(shown);
    emit triesShown(shown);
}

// After success the old PIN can no longer be right, and after a refusal the
// refused PIN is known to be wrong: sending either again can only spend a try.
void CPinDialog::ApplyRunOutcome() {
    const FieldsToEmpty empty = FieldsToEmptyAfter(runOperation_, runResult_);
    if (empty.first) edits_[0]->clear();
    if (empty.newPin) edits_[1]->clear();
    if (empty.repeatedPin) edits_[2]->clear();
    for (QLineEdit* edit : edits_) {
        if (edit->text().isEmpty()) {
            edit->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void CPinDialog::SetControlsEnabled(bool enabled) {
    for (QWidget* w : {static_cast<QWidget*>(readers_), static_cast<QWidget*>(edits_[0]),
                       static_cast<QWidget*>(edits_[1]), static_cast<QWidget*>(edits_[2]),
                       static_cast<QWidget*>(confirm_), static_cast<QWidget*>(exit_),
                       static_cast<QWidget*>(radioUser_), static_cast<QWidget*>(radioAdmin_),
                       static_cast<QWidget*>(radioUnblock_)})
        w->setEnabled(enabled);
    aboutAction_->setEnabled(enabled);
}

void CPinDialog::reject() { done(Rejected); }

void CPinDialog::done(int result) {
    if (worker_ != nullptr) {
        closePending_ = true;
        pendingResult_ = result;
        return;
    }
    QDialog::done(result);
}

void CPinDialog::closeEvent(QCloseEvent* event) {
    if (worker_ != nullptr) {
        closePending_ = true;
        pendingResult_ = Rejected;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CPinDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (centred_) return;
    centred_ = true;
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void CPinDialog::ShowAbout() {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("About Tarvik"));
    box.setIconPixmap(ProgramIconPixmap(64));
    box.setText(QStringLiteral("Tarvik verzija " TARVIK_VERSION));
    box.setInformativeText(QStringLiteral("Promena PIN kodova smart kartice"));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// --- PinView ---------------------------------------------------------------

void CPinDialog::OnGuiThread(const std::function<void()>& work) {
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void CPinDialog::SetStatusText(const std::string& text) {
    OnGuiThread([this, &text] {
        statusShowsCause_ = false;
        SetStatusLine(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    });
}

void CPinDialog::SetStatusLine(const QString& text) {
    status_->setText(text);
    // The label's name is what a screen reader says of it: the text itself,
    // so that the progress of a run is heard, not a silent "Stanje"; and the
    // change is announced (a label with a name of its own announces nothing).
    status_->setAccessibleName(text.isEmpty() ? QStringLiteral("Stanje") : text);
    QAccessibleEvent changed(status_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    emit statusTextChanged(text);
}

void CPinDialog::ShowListingCause(const QString& cause) {
    if (runActive_) return;
    if (!cause.isEmpty()) {
        statusShowsCause_ = true;
        SetStatusLine(cause);
    } else if (statusShowsCause_) {
        statusShowsCause_ = false;
        SetStatusLine(QString());
    }
}

void CPinDialog::SetBusy(bool busy) {
    OnGuiThread([this, busy] {
        if (busy == busyCursor_) return;
        busyCursor_ = busy;
        if (busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    });
}

bool CPinDialog::AskToGoOn(const std::string& warning) {
    bool goOn = false;
    OnGuiThread([this, &warning, &goOn] {
        const QString text =
            QString::fromUtf8(warning.data(), static_cast<qsizetype>(warning.size()));
        emit questionAsked(text);
        QMessageBox::StandardButton answer = QMessageBox::No;
        if (nextAnswer_) {
            answer = *nextAnswer_;
            nextAnswer_.reset();
        } else {
            QMessageBox box(this);
            box.setWindowTitle(QStringLiteral("Tarvik"));
            box.setIcon(QMessageBox::Warning);
            box.setText(text);
            box.setInformativeText(QString::fromLatin1(kGoOnQuestion));
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.button(QMessageBox::Yes)->setText(QStringLiteral("&Da"));
            box.button(QMessageBox::No)->setText(QStringLiteral("&Ne"));
            // Enter and Escape both keep the PIN from the card.
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            answer = static_cast<QMessageBox::StandardButton>(box.exec());
        }
        goOn = answer == QMessageBox::Yes;
    });
    return goOn;
}

void CPinDialog::ShowMessage(const UserMessage& message) {
    OnGuiThread([this, &message] {
        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("Tarvik"));
        switch (message.icon) {
            case MessageIcon::Information:
                box.setIcon(QMessageBox::Information);
                break;
            case MessageIcon::Warning:
                box.setIcon(QMessageBox::Warning);
                break;
            case MessageIcon::None:
                box.setIcon(QMessageBox::NoIcon);
                break;
        }
        // The cause of a failure, when one is known, is a line of its own under
        // the failure text, in the same box.
        const std::string text =
            message.cause.empty() ? message.text : message.text + "\n" + message.cause;
        box.setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    });
}

}  // namespace tarvik
