#pragma once
// Pieces of the modal dialogs beyond a title, a body and buttons: the About dialog's legal line,
// the change log's scrolling text, the connection guide's sections, and dialogs whose status
// changes while they are open. WidgetHomeUi builds every dialog with these.

#include "app/home_ui.h"

#include <QDialog>
#include <QList>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvo {

// A modal dialog of the program. A gate (a dialog that a click outside must not close) also
// ignores Escape, so that a hurried key press cannot answer it.
class ZelvoDialog : public QDialog {
    Q_OBJECT
public:
    explicit ZelvoDialog(QWidget *parent, bool escapeCloses = true);
    bool escapeCloses() const { return _escapeCloses; }
    // Asked on Escape as well (unset: allowed).
    std::function<bool()> escapeAllowed;

    // Gives the dialog the program's frame: margins around the text, the title in the largest
    // type of the dialog (wrapped, never cut), and a width that keeps the window title whole.
    static void frame(QDialog *dialog, QVBoxLayout *layout, QLabel *title);
    // A scroll area that should show its whole content when the dialog opens (it scrolls only
    // where the screen is too short).
    static void fitOnOpen(QWidget *scrollArea);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _growToFitScrollAreas();
    bool _escapeCloses;
};

// Adds what request.extra asks for below the body and link: "footnote" (a small line),
// "plainText" (selectable scrolling text), "sections" (headings, paragraphs and bullets).
void addGeneralDialogContent(QDialog *dialog, QVBoxLayout *layout, const DialogRequest &request);

// The picture box of a large preview card: 4:3, rounded corners, the picture scaled to cover it;
// a ring while card.pendingImage runs, an image-not-supported icon when there is no picture.
QWidget *buildPreviewCardBox(const DialogCard &card, QWidget *parent);

// Keeps a live dialog's body, progress row and buttons in step with request.live.
void bindLiveDialog(QDialog *dialog, QVBoxLayout *layout, QLabel *body, const QList<QPushButton *> &buttons,
                    const DialogRequest &request);

} // namespace zelvo
