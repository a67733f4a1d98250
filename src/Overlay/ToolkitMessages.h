#pragma once
// Qt's messages in the helper's log, as the application object's message handler passes them on.
//
// Qt's own handler writes each message to standard error with a write that waits for room: a host that
// has stopped reading the helper's standard error would hold whichever thread Qt logs from, the main
// thread among them (where Qt's X11 platform says its connection broke, just before the helper takes
// over). Here a message is one of the helper's log lines instead (writeLogLine): it waits a few
// milliseconds at most, and is dropped and counted with the helper's other lines. In the overlay module
// the writer called is the helper binary's own (the binary exports it), so Qt's lines and the helper's
// share one lock and one count of dropped lines.
//
// Any thread Qt logs from.
#include <QtGlobal>

namespace pill {

// Writes Qt's message to standard error, worded as Qt's own handler would (qFormatLogMessage, which
// follows QT_MESSAGE_PATTERN). A fatal message goes to `qtHandler`, Qt's own handler, instead: Qt ends
// the process right after it, and its handler is the one that knows how (a debugger, the system log).
void logToolkitMessage(QtMessageHandler qtHandler, QtMsgType type, const QMessageLogContext& context,
                       const QString& message);

}  // namespace pill
