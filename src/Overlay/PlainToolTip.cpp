#include "Overlay/PlainToolTip.h"

#include <QHelpEvent>
#include <QTextDocument>  // Qt::mightBeRichText
#include <QToolTip>
#include <QWidget>

namespace pill {

QString plainToolTipText(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Laid out as plain text is: its own line breaks and spaces kept, no others added.
    return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

bool showPlainToolTip(QWidget* widget, QEvent* event) {
    if (event->type() != QEvent::ToolTip) return false;
    const QString text = widget->toolTip();
    if (text.isEmpty()) {
        // As the toolkit does: the parent may have one.
        event->ignore();
        return true;
    }
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTipText(text), widget, QRect(),
                       widget->toolTipDuration());
    return true;
}

}  // namespace pill
