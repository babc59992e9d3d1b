// pellora: the program's entry point.
#include "rbframework/application.h"
#include "rbframework/quitsignals.h"

#include <QApplication>

int pellora_main(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    rb::InstallSystemFont();
    // A logout or shutdown ends the program as EXIT does, not at once.
    rb::InstallQuitSignals();
    rb::SetCommandLine(argc, argv);
    return pellora_main(argc, argv);
}
