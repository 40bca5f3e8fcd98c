// Ends the program on SIGTERM, SIGHUP and SIGINT the way File -> Exit does:
// the event loop is asked to quit, so everything is torn down in order and
// no named object of the run is left behind.
#pragma once

class QCoreApplication;

// Installs the handlers; call once, after the application object exists.
bool quitOnTerminationSignals(QCoreApplication& app);
