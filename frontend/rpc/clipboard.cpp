/*
 * Takes a text on the calling thread, copies it and queues the copy to the application object's
 * thread, where the clipboard is set. A failure before the queueing ends as return value 1 with a
 * reason fitted to the caller's buffer, so no exception crosses the C boundary.
 */
#include "rpc/clipboard.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace {

void write_error(const char* what, char* error, size_t capacity) {
    if (error == nullptr || capacity == 0) return;
    // Invalid UTF-8 becomes U+FFFD, as the back end expects of an error text.
    const QByteArray text = QString::fromUtf8(what).toUtf8();
    // One byte stays reserved for the NUL. With capacity 5 and the 5 bytes of "aéé", n starts at
    // 4, on a continuation byte, and steps back to 3.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(text.size()), capacity - 1);
    // Never cut a multi-byte sequence in half.
    while (n > 0 && n < static_cast<std::size_t>(text.size()) &&
           (static_cast<unsigned char>(text[static_cast<qsizetype>(n)]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(error, text.constData(), n);
    error[n] = '\0';
}

}  // namespace

extern "C" int copy_to_clipboard(const char* text, size_t length, char* error,
                                 size_t error_capacity) {
    try {
        // The queued function runs after the caller's buffer may be gone, so it owns this copy.
        std::string copy(text, length);
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return 0;
        QMetaObject::invokeMethod(
            app,
            [copy = std::move(copy)] {
                // Only a GUI application has a clipboard.
                if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
                    return;
                }
                QGuiApplication::clipboard()->setText(
                    QString::fromUtf8(copy.data(), static_cast<qsizetype>(copy.size())),
                    QClipboard::Clipboard);
            },
            Qt::QueuedConnection);
        return 0;
    } catch (const std::exception& e) {
        write_error(e.what(), error, error_capacity);
        return 1;
    } catch (...) {
        write_error("unknown failure", error, error_capacity);
        return 1;
    }
}
