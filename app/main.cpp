#include "app/Startup.h"
#include "station/ScanEngine.h"

#include <QApplication>

int main(int argc, char** argv) {
    // A scan worker runs before any part of the GUI exists.
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv)) return *worker;
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kestrel");
    return RunKestrel(application);
}
