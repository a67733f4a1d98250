#pragma once
// Every tooltip of the overlay shows its text as it is. The toolkit takes a tooltip whose first line looks
// like markup for rich text: it would format it and, while building the tooltip, load whatever files its
// pictures name. Some of that text comes from outside (the host's error message), so every widget of the
// overlay that has a tooltip hands its tooltip events here. Main thread only.
#include <QString>

class QEvent;
class QWidget;

namespace pill {

// What the toolkit is given to show `text` literally: `text` itself when the toolkit takes it as plain text
// anyway (it then looks as it always has), else `text` escaped.
QString plainToolTipText(const QString& text);

// Shows `widget`'s tooltip for `event` as plain text when `event` asks for a tooltip (true: handled).
bool showPlainToolTip(QWidget* widget, QEvent* event);

}  // namespace pill
