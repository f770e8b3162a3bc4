#pragma once
// The richer parts of a dialog (coloured boxes with icons, headings, texts, chip rows) as
// widgets, for WidgetHomeUi.

#include "app/home_ui.h"

#include <QLayout>
#include <QList>

class QWidget;

namespace zelvo {

// A scrolling column holding the blocks, top to bottom.
QWidget *buildDialogBlocks(const QList<DialogBlock> &blocks, QWidget *parent);

// Lays its items out left to right and wraps them into further rows when the width runs out.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent, int spacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    int _layout(const QRect &rect, bool apply) const;
    QList<QLayoutItem *> _items;
    int _spacing;
};

} // namespace zelvo
