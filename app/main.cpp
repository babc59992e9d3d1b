// pellora: the program's entry point.
#include "rbframework/application.h"

#include <QApplication>

int pellora_main(int argc, char** argv);

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    rb::InstallSystemFont();
    rb::SetCommandLine(argc, argv);
    return pellora_main(argc, argv);
}
