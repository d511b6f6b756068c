#include "ui/FormFit.h"

#include "ui/DialogFrame.h"

#include <QAbstractButton>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

// Controls that a layout places are left to it.
bool AtFixedPlace(const QWidget* widget) {
    const QWidget* parent = widget->parentWidget();
    return parent && !(parent->layout() && parent->layout()->indexOf(widget) >= 0);
}

// Plain panels and groups hold controls; other widgets place their own parts.
bool HoldsControls(const QWidget* widget) {
    const QMetaObject* kind = widget->metaObject();
    return kind == &QWidget::staticMetaObject || kind == &QFrame::staticMetaObject ||
           kind == &QGroupBox::staticMetaObject;
}

// Every control of the form that sits at a fixed place, outer ones first;
// windows of their own (such as a file dialog the form owns) are not the form's.
template <class Act> void ForEachPlacedControl(QWidget* container, const Act& act) {
    for (QWidget* control : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isWindow()) continue;
        if (AtFixedPlace(control)) act(control);
        if (HoldsControls(control)) ForEachPlacedControl(control, act);
    }
}

int Scaled(int value, double scale) {
    return static_cast<int>(std::lround(value * scale));
}

QString DrawnText(QString text) {
    text.replace(QLatin1String("&&"), QString(QChar(0x1)));
    text.remove(QLatin1Char('&'));
    text.replace(QChar(0x1), QLatin1Char('&'));
    return text;
}

// The width the control needs for its whole text. A push button is measured
// by the room its style leaves for the text, not by its preferred size,
// which has a minimum width of its own.
int NeededWidth(const QWidget* control) {
    const auto* button = qobject_cast<const QPushButton*>(control);
    if (!button) return control->sizeHint().width();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect room =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const int text = button->fontMetrics().horizontalAdvance(DrawnText(button->text()));
    return button->width() + std::max(0, text - room.width());
}

Qt::Alignment AlignmentOf(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) return label->alignment();
    if (qobject_cast<const QPushButton*>(control)) return Qt::AlignHCenter;
    return Qt::AlignLeft;
}

void Widen(QWidget* control) {
    QRect place = control->geometry();
    const int wider = NeededWidth(control) - place.width();
    if (wider > 0) {
        const Qt::Alignment alignment = AlignmentOf(control);
        const int left = alignment & Qt::AlignRight     ? wider
                         : alignment & Qt::AlignHCenter ? wider / 2
                                                        : 0;
        place.adjust(-left, 0, wider - left, 0);
    }
    const int taller = qobject_cast<QLabel*>(control)
                           ? control->fontMetrics().height() - control->contentsRect().height()
                           : 0;
    if (taller > 0) place.adjust(0, -taller / 2, 0, taller - taller / 2);
    control->setGeometry(place);
}

} // namespace

void ScaleToFontDpi(QWidget* form, int designDpi) {
    const double scale = static_cast<double>(form->logicalDpiX()) / designDpi;
    ForEachPlacedControl(form, [scale](QWidget* control) {
        const QRect place = control->geometry();
        control->setGeometry(Scaled(place.x(), scale), Scaled(place.y(), scale),
                             Scaled(place.width(), scale), Scaled(place.height(), scale));
    });
    SetDialogSize(form, QSize(Scaled(form->width(), scale), Scaled(form->height(), scale)));
}

void WidenCaptionsToText(QWidget* form) {
    ForEachPlacedControl(form, [](QWidget* control) {
        const auto* label = qobject_cast<QLabel*>(control);
        const auto* button = qobject_cast<QAbstractButton*>(control);
        if ((label && !label->text().isEmpty() && !label->wordWrap()) ||
            (button && !button->text().isEmpty()))
            Widen(control);
    });
}

} // namespace kestrel
