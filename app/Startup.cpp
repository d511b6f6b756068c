#include "app/Startup.h"

#include "platform/MessageBox.h"
#include "platform/Wait.h"
#include "ui/Forms.h"
#include "ui/QtPlatform.h"

#include <QApplication>
#include <exception>

namespace {

int RunForms(QApplication& application) {
    TForms forms;
    // A quit asked for while the forms' creation waited on the serial port
    // would be lost on the message loop, which starts afresh.
    if (kestrel::QuitRequested()) return 0;
    forms.mainWindow.show();
    return application.exec();
}

} // namespace

int RunKestrel(QApplication& application) {
    InstallQtPlatform();
    try {
        return RunForms(application);
    } catch (const std::exception& error) {
        kestrel::ShowMessage(error.what(), "Kestrel", kestrel::MessageIcon::Error);
        return 1;
    }
}
