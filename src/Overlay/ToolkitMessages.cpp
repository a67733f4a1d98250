#include "Overlay/ToolkitMessages.h"

#include <QString>

#include <unistd.h>

#include <string>

#include "Platform/LogLineWrite.h"

namespace pill {

void logToolkitMessage(QtMessageHandler qtHandler, QtMsgType type, const QMessageLogContext& context,
                       const QString& message) {
    if (type == QtFatalMsg) {
        qtHandler(type, context, message);
        return;
    }
    const QString formatted = qFormatLogMessage(type, context, message);
    // A pattern that words it as nothing: Qt's handler writes nothing for it either.
    if (formatted.isNull()) return;
    std::string line = formatted.toLocal8Bit().toStdString();
    line += '\n';
    writeLogLine(STDERR_FILENO, line);
}

}  // namespace pill
