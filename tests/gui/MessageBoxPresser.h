#pragma once
// Presses OK on each message box that opens, as a user would, and keeps its
// text. Polls, because a box is modal: the test's own code waits under it.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

class MessageBoxPresser {
public:
    MessageBoxPresser() {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            texts.append(box->text());
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start(10);
    }
    MessageBoxPresser(const MessageBoxPresser&) = delete;
    MessageBoxPresser& operator=(const MessageBoxPresser&) = delete;

    QStringList texts;

private:
    QTimer timer_;
};
