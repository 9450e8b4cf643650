/*
 * Passes the command line to run and exits with its result.
 */
#include "app/src/shell.hpp"

int main(int argc, char** argv) {
    return wexa_app_lib::run(argc, argv);
}
