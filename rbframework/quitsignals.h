#pragma once
// Ending the program by a signal: SIGTERM (logout, shutdown), SIGINT and
// SIGHUP end it in order, as a quit does, instead of at once. The handler
// only writes the signal's number to a pipe; the event loop reads it and
// calls Application::QuitNow, so every cooperative thread unwinds (its files
// are closed and its temporary files removed), every window closes and the
// application's Close event runs.
namespace rb {

// Installs the handlers; called once after the QApplication exists.
void InstallQuitSignals();
// Restores the handlers that were there before (tests).
void RemoveQuitSignals();

} // namespace rb
