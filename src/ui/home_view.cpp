#include "ui/home_view.h"

#include "app/home_page_state.h"
#include "core/l10n/app_localizations.h"
#include "ui/widget_home_ui.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace zelvo {

HomeView::HomeView(HomePageState *state, WidgetHomeUi *ui, QWidget *parent) : QWidget(parent), _state(state)
{
    auto *layout = new QVBoxLayout(this);
    auto *toolbar = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("ZelvoBridge"), this);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title->setFont(font);
    toolbar->addWidget(title);
    toolbar->addStretch(1);
    layout->addLayout(toolbar);
    auto *panels = new QHBoxLayout;
    _devicesLabel = new QLabel(this);
    _localLabel = new QLabel(this);
    for (QLabel *label : {_devicesLabel, _localLabel}) {
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumHeight(300);
        label->setStyleSheet(QStringLiteral("background: palette(base); border-radius: 12px;"));
        panels->addWidget(label, 1);
    }
    layout->addLayout(panels, 1);
    if (ui && ui->messageBarWidget()) {
        ui->messageBarWidget()->setParent(this);
        layout->addWidget(ui->messageBarWidget());
    }
    connect(state, &HomePageState::changed, this, &HomeView::_rebuild);
    connect(LocaleNotifier::instance(), &LocaleNotifier::changed, this, &HomeView::_rebuild);
    _rebuild();
}

void HomeView::_rebuild()
{
    if (!_state)
        return;
    _devicesLabel->setText(_state->_devices.isEmpty()
                               ? zelvo::tr(QStringLiteral("connectDeviceToViewMissions"))
                               : zelvo::tr(QStringLiteral("devicesCount"), {{QStringLiteral("count"), QString::number(_state->_devices.size())}}));
    _localLabel->setText(zelvo::tr(QStringLiteral("localCount"), {{QStringLiteral("count"), QString::number(_state->_localMissions.size())}}));
}

} // namespace zelvo
